// Sends gauges, counters and cumulative counters through the signalfx Ingest client:
// node signalfx_client.js <ingest endpoint> <timestamp ms>. Prints the client's answer as JSON.
'use strict';
const signalfx = require('signalfx');

async function main() {
  const [endpoint, ts] = process.argv.slice(2);
  const timestamp = Number(ts);
  const ingest = new signalfx.Ingest('e2e-token', { ingestEndpoint: endpoint, timeout: 5000, batchSize: 100 });
  const answer = await ingest.send({
    gauges: [{ metric: 'sfx.cpu.load', value: 0.75, timestamp, dimensions: { host: 'web-1' } },
      // Two dimension keys that sanitise to the same label name.
      { metric: 'sfx_temp', value: 21, timestamp, dimensions: { 'rack.id': 'r1', rack_id: 'r2' } }],
    counters: [{ metric: 'sfx_requests', value: 12, timestamp, dimensions: { service: 'api' } }],
    cumulative_counters: [{ metric: 'sfx_bytes_total', value: 4096, timestamp, dimensions: { service: 'api' } }],
  });
  console.log(JSON.stringify({ answer }));
}

main().catch((err) => { console.log(JSON.stringify({ error: String(err && (err.message || err)) })); process.exit(1); });
