// A free TCP port on 127.0.0.1, for a server a test starts in another process (the agent's
// local web page, for example). The port is free when this returns; nothing holds it.
#pragma once

namespace velmora::testing {

int free_tcp_port();

}  // namespace velmora::testing
