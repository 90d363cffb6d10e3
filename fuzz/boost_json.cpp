// Boost.JSON compiled into the fuzz build from its headers: Debian's libboost_json is built
// against libstdc++, and the fuzz build uses libc++.
#include <boost/json/src.hpp>
