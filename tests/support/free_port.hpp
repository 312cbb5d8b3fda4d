// A free TCP port on 127.0.0.1, for a server a test starts in another process (the agent's
// local web page, for example). Nothing listens on it when this returns. It lies below the
// range the kernel hands out to outgoing connections, and no other test process on this
// machine gets it while this one runs, so it stays free for the server to come.
#pragma once

namespace velmora::testing {

int free_tcp_port();

}  // namespace velmora::testing
