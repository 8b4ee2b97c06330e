#pragma once

// Target discovery: scrape jobs, the scraper facade and the Prometheus scrape_configs discoverer.
namespace quorv::discovery {}
