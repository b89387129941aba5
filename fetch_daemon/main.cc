// tftpClient: the handset's file-fetch daemon. No arguments, options or environment:
// its settings come from the platform.
#include "request_loop.h"

int main() { tftpd::runDaemon(); }
