// Sends one small trace (a server span and its client child) with a real OpenTelemetry exporter.
// Usage: node otel_traces_client.js <otlp-http-json|otlp-http-proto|otlp-grpc|zipkin> <host:port> <service>
'use strict';
const api = require('@opentelemetry/api');
const { BasicTracerProvider, SimpleSpanProcessor } = require('@opentelemetry/sdk-trace-base');
const { resourceFromAttributes } = require('@opentelemetry/resources');

function exporterFor(kind, target, service) {
  switch (kind) {
    case 'otlp-http-json': {
      const { OTLPTraceExporter } = require('@opentelemetry/exporter-trace-otlp-http');
      return new OTLPTraceExporter({ url: `http://${target}/v1/traces` });
    }
    case 'otlp-http-proto': {
      const { OTLPTraceExporter } = require('@opentelemetry/exporter-trace-otlp-proto');
      return new OTLPTraceExporter({ url: `http://${target}/v1/traces`, compression: 'gzip' });
    }
    case 'otlp-grpc': {
      const grpc = require('@grpc/grpc-js');
      const { OTLPTraceExporter } = require('@opentelemetry/exporter-trace-otlp-grpc');
      return new OTLPTraceExporter({ url: `http://${target}`, credentials: grpc.credentials.createInsecure() });
    }
    case 'zipkin': {
      const { ZipkinExporter } = require('@opentelemetry/exporter-zipkin');
      return new ZipkinExporter({ url: `http://${target}/api/v2/spans`, serviceName: service });
    }
    default:
      throw new Error(`unknown exporter ${kind}`);
  }
}

async function main() {
  const [kind, target, service] = process.argv.slice(2);
  const exporter = exporterFor(kind, target, service);
  let failure = null;
  const checked = {
    export(spans, done) {
      exporter.export(spans, (result) => {
        if (result.code !== 0) failure = result.error || new Error(`export failed: ${result.code}`);
        done(result);
      });
    },
    shutdown() { return exporter.shutdown(); },
    forceFlush() { return exporter.forceFlush ? exporter.forceFlush() : Promise.resolve(); },
  };
  const provider = new BasicTracerProvider({
    resource: resourceFromAttributes({ 'service.name': service, 'host.name': 'e2e-host' }),
    spanProcessors: [new SimpleSpanProcessor(checked)],
  });
  const tracer = provider.getTracer('e2e');
  const parent = tracer.startSpan(`${kind}-server`, { kind: api.SpanKind.SERVER, attributes: { 'http.status_code': 200 } });
  const ctx = api.trace.setSpan(api.context.active(), parent);
  const child = tracer.startSpan(`${kind}-client`, { kind: api.SpanKind.CLIENT, attributes: { 'peer.service': 'db' } }, ctx);
  child.addEvent('retry', { attempt: 2 });
  child.setStatus({ code: api.SpanStatusCode.ERROR, message: 'boom' });
  child.end();
  parent.end();
  await provider.forceFlush();
  await provider.shutdown();
  if (failure) {
    console.error(String(failure));
    process.exit(1);
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
