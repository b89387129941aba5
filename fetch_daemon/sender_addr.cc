#include "sender_addr.h"

#include <cstddef>
#include <cstring>

namespace tftpd {

SenderPath senderPath(const SenderAddr &from, socklen_t fromLen) {
  const size_t header = offsetof(sockaddr_un, sun_path);
  if (fromLen <= header || from.un.sun_path[0] == '\0') return {"", 0};
  const size_t max = fromLen - header;
  return {from.un.sun_path, static_cast<int>(strnlen(from.un.sun_path, max))};
}

}  // namespace tftpd
