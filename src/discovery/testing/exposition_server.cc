// The scrape engine's loopback exposition server, compiled into this subsystem's tests as well.
#include "scrape/testing/exposition_server.cc"  // NOLINT(bugprone-suspicious-include)
