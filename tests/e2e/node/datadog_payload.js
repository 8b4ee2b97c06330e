// Builds Datadog agent payloads with protobufjs from agent_payload.proto: node datadog_payload.js <timestamp s>.
// Prints JSON with base64 bodies: the series and sketch payloads as plain, deflate (zlib) and gzip bodies, a
// malformed body (its last entry cut short), a large body, and what each holds once filtered to the kept names.
'use strict';
const path = require('path');
const zlib = require('zlib');
const protobuf = require('protobufjs');

function main() {
  const ts = Number(process.argv[2]);
  const root = protobuf.loadSync(path.join(__dirname, 'agent_payload.proto'));
  const MetricPayload = root.lookupType('datadog.agentpayload.MetricPayload');
  const SketchPayload = root.lookupType('datadog.agentpayload.SketchPayload');
  const GAUGE = 3;
  const COUNT = 1;
  const series = (metric, type, value, extra = {}) => ({
    resources: [{ type: 'host', name: 'web-1' }],
    metric,
    tags: ['env:prod', 'service:api'],
    points: [{ value, timestamp: ts }],
    type,
    interval: 10,
    metadata: { origin: { originProduct: 10, originCategory: 11, originService: 0 } },
    ...extra,
  });
  const kept = [series('system.cpu.user', GAUGE, 12.5), series('app_requests', COUNT, 42, { unit: 'request' })];
  const dropped = [series('system.disk.free', GAUGE, 1e9), series('nginx.requests', COUNT, 7)];
  const all = [kept[0], dropped[0], kept[1], dropped[1]];
  const encode = (type, obj) => Buffer.from(type.encode(type.fromObject(obj)).finish());

  const plain = encode(MetricPayload, { series: all });
  const keptBody = encode(MetricPayload, { series: kept });
  // The malformed body: a whole kept entry, then one whose bytes stop three short of its announced length.
  const cutFrom = encode(MetricPayload, { series: [series('app_errors', COUNT, 1), series('app_cut', COUNT, 2)] });
  const malformed = cutFrom.subarray(0, cutFrom.length - 3);
  const malformedKept = encode(MetricPayload, { series: [series('app_errors', COUNT, 1)] });

  const sketch = (metric) => ({
    metric,
    host: 'web-1',
    tags: ['env:prod'],
    dogsketches: [{ ts, cnt: 3, min: 0.5, max: 4, avg: 2, sum: 6, k: [-3, 0, 1290], n: [1, 1, 1] }],
  });
  const sketches = encode(SketchPayload, {
    sketches: [sketch('app_latency'), sketch('nginx.latency')],
    metadata: { agentVersion: '7.50.0', timezone: 'UTC', currentEpoch: ts },
  });
  const sketchesKept = encode(SketchPayload, { sketches: [sketch('app_latency')] });

  // Many series: more than the forwarder puts in one upstream request once filtered.
  const many = [];
  for (let i = 0; i < 40000; i++) {
    many.push(series(`${i % 2 ? 'app_many' : 'other_many'}.${i}`, GAUGE, i, { resources: [{ type: 'host', name: `h${i}` }] }));
  }
  const large = encode(MetricPayload, { series: many });
  const largeKept = encode(MetricPayload, { series: many.filter((_, i) => i % 2) });

  const b64 = (buf) => buf.toString('base64');
  console.log(JSON.stringify({
    series: { plain: b64(plain), deflate: b64(zlib.deflateSync(plain)), gzip: b64(zlib.gzipSync(plain)),
              kept: b64(keptBody) },
    malformed: { deflate: b64(zlib.deflateSync(malformed)), kept: b64(malformedKept) },
    sketches: { plain: b64(sketches), kept: b64(sketchesKept) },
    large: { deflate: b64(zlib.deflateSync(large)), kept: b64(largeKept) },
  }));
}

main();
