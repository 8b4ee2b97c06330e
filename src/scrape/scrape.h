#pragma once

// The scrape engine: exposition parsers, relabelling and the scrape manager with its pools and loops.
namespace quorv::scrape {}
