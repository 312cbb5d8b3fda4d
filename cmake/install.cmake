# `cmake --install` lays the agent out as its self-update expects to find it: the executable at
# /opt/tavrilo/agent/agent (the updater's fixed path), its working directory with config/ beside
# it, and the system service "tavrilo" that the updater restarts. The paths are not settings:
# the updater built into the agent has them fixed.
set(TAVRILO_AGENT_DIR /opt/tavrilo/agent)
set(TAVRILO_AGENT_PATH ${TAVRILO_AGENT_DIR}/agent)
set(TAVRILO_SYSTEMD_UNIT_DIR /etc/systemd/system CACHE PATH "Where the tavrilo.service unit is installed")

install(TARGETS agent DESTINATION ${TAVRILO_AGENT_DIR})

# The configuration file holds the agent's secret and its private key: root alone may read the
# directory. An existing configuration is kept; only the directory's mode is set again.
install(DIRECTORY DESTINATION ${TAVRILO_AGENT_DIR}/config
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

configure_file(${PROJECT_SOURCE_DIR}/packaging/tavrilo.service.in ${PROJECT_BINARY_DIR}/tavrilo.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tavrilo.service DESTINATION ${TAVRILO_SYSTEMD_UNIT_DIR})
