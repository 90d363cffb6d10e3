// How listen addresses are read: as operators write them for other servers, with those
// servers' error texts.

#include "lib/listenaddress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace tarnwick::http;

// Folds address and port, or the error, into one string, so an address accepted where an error is
// due shows up as a plain mismatch.
TEST(resolveListen, readsHostAndPortTheWayOperatorsWriteThem) {
  struct Case {
    std::string_view address;
    std::string_view want;  // "ip port", or the error text
  };
  // An empty host means the IPv6 wildcard and an empty port means 0. Errors in splitting host from
  // port quote the whole input, while errors about the port quote only the port: ":99999" reports
  // 99999, which is above 65535. A port that is not a number is looked up as a service name.
  const Case cases[] = {
      {":8080", ":: 8080"},
      {"127.0.0.1:9000", "127.0.0.1 9000"},
      {"[::1]:9000", "::1 9000"},
      {"localhost:9000", "127.0.0.1 9000"},
      {"127.0.0.1:", "127.0.0.1 0"},
      {"8080", "listen tcp: address 8080: missing port in address"},
      {"[::1]", "listen tcp: address [::1]: missing port in address"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {"[::1]:80:81", "listen tcp: address [::1]:80:81: too many colons in address"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
      {":99999", "listen tcp: address 99999: invalid port"},
      {":-1", "listen tcp: address -1: invalid port"},
      {":nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto resolved = resolveListen(c.address);
    const std::string got =
        resolved ? resolved->address().to_string() + " " + std::to_string(resolved->port())
                 : resolved.error();
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
