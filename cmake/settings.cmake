# Build-time defaults of the endpoint settings. Each can be overridden at start by an
# environment variable of the same name (see src/parts/settings.hpp).
set(TAVRILO_CLOUD_API_BASE "https://api.tavrilo.example" CACHE STRING "Cloud REST API base address")
set(TAVRILO_COMMAND_GATEWAY_BASE "wss://command.tavrilo.example/ws/v2/consumer/persistent/public/default" CACHE STRING "Command-link consumer gateway base")
set(TAVRILO_BROKER_CONSUMER_BASE "wss://broker.tavrilo.example/ws/v2/consumer/persistent/public/default" CACHE STRING "Broker consumer gateway base")
set(TAVRILO_BROKER_PRODUCER_BASE "wss://broker.tavrilo.example/ws/v2/producer/persistent/public/default" CACHE STRING "Broker producer gateway base")
set(TAVRILO_UPDATE_BASE "https://updates.tavrilo.example" CACHE STRING "Update service base address")
set(TAVRILO_DOCKER_HUB_ADDRESS "https://index.docker.io/v1/" CACHE STRING "Docker Hub server address")
set(TAVRILO_ECR_ENDPOINT "" CACHE STRING "Amazon ECR endpoint replacing the regional one (empty: regional)")
set(TAVRILO_FINGERPRINT_KEY "qzvkwa" CACHE STRING "Machine fingerprint HMAC key")
