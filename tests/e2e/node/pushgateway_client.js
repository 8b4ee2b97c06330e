// Pushes a small registry through prom-client's Pushgateway: node pushgateway_client.js <gateway url> <job>.
// Prints one JSON line per call: {"call": ..., "status": ...} or {"call": ..., "error": ...}.
'use strict';
const client = require('prom-client');

async function main() {
  const [gatewayUrl, job] = process.argv.slice(2);
  const registry = new client.Registry();
  new client.Gauge({ name: 'batch_last_success', help: 'Last success.', registers: [registry] }).set(1700000000);
  new client.Counter({ name: 'batch_jobs', help: 'Jobs.', labelNames: ['kind'], registers: [registry] })
    .inc({ kind: 'nightly' }, 3);
  const gateway = new client.Pushgateway(gatewayUrl, {}, registry);
  // With this header the library gzips the body itself.
  const gzipped = new client.Pushgateway(gatewayUrl, { headers: { 'Content-Encoding': 'gzip' } }, registry);
  const calls = [
    ['push', () => gateway.push({ jobName: job, groupings: { instance: 'h1' } })],
    ['pushAdd', () => gateway.pushAdd({ jobName: job, groupings: { zone: 'eu west' } })],
    ['pushGzip', () => gzipped.push({ jobName: job, groupings: { instance: 'gz' } })],
    ['delete', () => gateway.delete({ jobName: job })],
  ];
  for (const [name, call] of calls) {
    try {
      const { resp, body } = await call();
      console.log(JSON.stringify({ call: name, status: resp.statusCode, body }));
    } catch (err) {
      console.log(JSON.stringify({ call: name, error: String(err.message || err) }));
    }
  }
}

main().catch((err) => { console.error(err); process.exit(1); });
