// Sends one span through a real OpenTelemetry exporter to a trace receiver, and exits non-zero unless the export
// succeeded. Usage: node trace_clients.js <otlp-http-json|otlp-http-proto|otlp-grpc|zipkin> <address> [gzip]
'use strict';

const { SpanKind, SpanStatusCode } = require('@opentelemetry/api');
const { BasicTracerProvider, SimpleSpanProcessor } = require('@opentelemetry/sdk-trace-base');
const { resourceFromAttributes } = require('@opentelemetry/resources');
const { ExportResultCode } = require('@opentelemetry/core');

const [kind, address, compression] = process.argv.slice(2);

function makeExporter() {
  const gzip = compression === 'gzip' ? { compression: 'gzip' } : {};
  switch (kind) {
    case 'otlp-http-json': {
      const { OTLPTraceExporter } = require('@opentelemetry/exporter-trace-otlp-http');
      return new OTLPTraceExporter({ url: `http://${address}/v1/traces`, ...gzip });
    }
    case 'otlp-http-proto': {
      const { OTLPTraceExporter } = require('@opentelemetry/exporter-trace-otlp-proto');
      return new OTLPTraceExporter({ url: `http://${address}/v1/traces`, ...gzip });
    }
    case 'otlp-grpc': {
      const grpc = require('@grpc/grpc-js');
      const { OTLPTraceExporter } = require('@opentelemetry/exporter-trace-otlp-grpc');
      return new OTLPTraceExporter({ url: `http://${address}`, credentials: grpc.credentials.createInsecure(), ...gzip });
    }
    case 'zipkin': {
      const { ZipkinExporter } = require('@opentelemetry/exporter-zipkin');
      return new ZipkinExporter({ url: `http://${address}/api/v2/spans`, serviceName: 'node-svc' });
    }
    default:
      throw new Error(`unknown client ${kind}`);
  }
}

// Keeps the result of every export, so that a refused export fails the run.
class Checked {
  constructor(inner) {
    this.inner = inner;
    this.failures = [];
  }
  export(spans, done) {
    this.inner.export(spans, (result) => {
      if (result.code !== ExportResultCode.SUCCESS) this.failures.push(String(result.error || result.code));
      done(result);
    });
  }
  shutdown() { return this.inner.shutdown(); }
  forceFlush() { return this.inner.forceFlush ? this.inner.forceFlush() : Promise.resolve(); }
}

async function main() {
  const exporter = new Checked(makeExporter());
  const provider = new BasicTracerProvider({
    resource: resourceFromAttributes({ 'service.name': 'node-svc', 'host.name': 'node-host' }),
    spanProcessors: [new SimpleSpanProcessor(exporter)],
  });
  const tracer = provider.getTracer('node-lib', '1.2.3');
  const span = tracer.startSpan(`op-${kind}`, {
    kind: SpanKind.CLIENT,
    attributes: { 'http.method': 'GET', count: 7, ok: true },
  });
  span.addEvent('ev', { detail: 'x' });
  span.setStatus({ code: SpanStatusCode.ERROR, message: 'boom' });
  span.end();
  await provider.forceFlush();
  await provider.shutdown();
  if (exporter.failures.length) {
    console.error(`export failed: ${exporter.failures.join('; ')}`);
    process.exit(1);
  }
  const ctx = span.spanContext();
  console.log(JSON.stringify({ traceId: ctx.traceId, spanId: ctx.spanId }));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
