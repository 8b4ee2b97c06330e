#pragma once

// Delivery: compressors, remote-write series encoders, appenders, forwarders and the metrics backend.
namespace quorv::delivery {}
