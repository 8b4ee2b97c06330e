#!/usr/bin/python3
"""Sends one emitBatch datagram, written by the Apache Thrift library's compact protocol, to a Jaeger agent port.

Usage: jaeger_compact_client.py <host:port> [call]. Prints the span's ids as JSON. With "call" the message is a
CALL, as some older clients send it, instead of a ONEWAY.
"""
import json
import random
import socket
import sys
import time

from thrift.protocol import TCompactProtocol
from thrift.Thrift import TMessageType, TType
from thrift.transport import TTransport

STRING, DOUBLE, BOOL, LONG = 0, 1, 2, 3


def i64(u):
    """An unsigned 64-bit id as the signed i64 it travels as."""
    return u - (1 << 64) if u >= 1 << 63 else u


def write_tag(p, key, vtype, value):
    p.writeStructBegin("Tag")
    p.writeFieldBegin("key", TType.STRING, 1)
    p.writeString(key)
    p.writeFieldEnd()
    p.writeFieldBegin("vType", TType.I32, 2)
    p.writeI32(vtype)
    p.writeFieldEnd()
    field = {STRING: ("vStr", TType.STRING, 3, p.writeString), DOUBLE: ("vDouble", TType.DOUBLE, 4, p.writeDouble),
             BOOL: ("vBool", TType.BOOL, 5, p.writeBool), LONG: ("vLong", TType.I64, 6, p.writeI64)}[vtype]
    p.writeFieldBegin(field[0], field[1], field[2])
    field[3](value)
    p.writeFieldEnd()
    p.writeFieldStop()
    p.writeStructEnd()


def write_tags(p, name, fid, tags):
    p.writeFieldBegin(name, TType.LIST, fid)
    p.writeListBegin(TType.STRUCT, len(tags))
    for t in tags:
        write_tag(p, *t)
    p.writeListEnd()
    p.writeFieldEnd()


def main():
    host, port = sys.argv[1].rsplit(":", 1)
    mtype = TMessageType.CALL if len(sys.argv) > 2 and sys.argv[2] == "call" else TMessageType.ONEWAY
    trace_high, trace_low, span_id = (random.getrandbits(64) | 1 << 63 for _ in range(3))
    start = int(time.time() * 1e6)

    buf = TTransport.TMemoryBuffer()
    p = TCompactProtocol.TCompactProtocol(buf)
    p.writeMessageBegin("emitBatch", mtype, 1)
    p.writeStructBegin("emitBatch_args")
    p.writeFieldBegin("batch", TType.STRUCT, 1)
    p.writeStructBegin("Batch")
    p.writeFieldBegin("process", TType.STRUCT, 1)
    p.writeStructBegin("Process")
    p.writeFieldBegin("serviceName", TType.STRING, 1)
    p.writeString("py-svc")
    p.writeFieldEnd()
    write_tags(p, "tags", 2, [("hostname", STRING, "py-host"), ("jaeger.version", STRING, "Python-4.8.0")])
    p.writeFieldStop()
    p.writeStructEnd()
    p.writeFieldEnd()
    p.writeFieldBegin("spans", TType.LIST, 2)
    p.writeListBegin(TType.STRUCT, 1)
    p.writeStructBegin("Span")
    for name, fid, value in (("traceIdLow", 1, trace_low), ("traceIdHigh", 2, trace_high), ("spanId", 3, span_id),
                             ("parentSpanId", 4, 0)):
        p.writeFieldBegin(name, TType.I64, fid)
        p.writeI64(i64(value))
        p.writeFieldEnd()
    p.writeFieldBegin("operationName", TType.STRING, 5)
    p.writeString("op-jaeger")
    p.writeFieldEnd()
    p.writeFieldBegin("flags", TType.I32, 7)
    p.writeI32(1)
    p.writeFieldEnd()
    p.writeFieldBegin("startTime", TType.I64, 8)
    p.writeI64(start)
    p.writeFieldEnd()
    p.writeFieldBegin("duration", TType.I64, 9)
    p.writeI64(1500)
    p.writeFieldEnd()
    write_tags(p, "tags", 10, [("span.kind", STRING, "client"), ("error", BOOL, True), ("http.method", STRING, "GET"),
                               ("count", LONG, 7), ("ratio", DOUBLE, 0.5)])
    p.writeFieldBegin("logs", TType.LIST, 11)
    p.writeListBegin(TType.STRUCT, 1)
    p.writeStructBegin("Log")
    p.writeFieldBegin("timestamp", TType.I64, 1)
    p.writeI64(start + 10)
    p.writeFieldEnd()
    write_tags(p, "fields", 2, [("event", STRING, "ev"), ("detail", STRING, "x")])
    p.writeFieldStop()
    p.writeStructEnd()
    p.writeListEnd()
    p.writeFieldEnd()
    p.writeFieldStop()
    p.writeStructEnd()
    p.writeListEnd()
    p.writeFieldEnd()
    p.writeFieldStop()
    p.writeStructEnd()
    p.writeFieldEnd()
    p.writeFieldStop()
    p.writeStructEnd()
    p.writeMessageEnd()

    sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
    sock.sendto(buf.getvalue(), (host.strip("[]"), int(port)))
    print(json.dumps({"traceId": f"{trace_high:016x}{trace_low:016x}", "spanId": f"{span_id:016x}"}))


if __name__ == "__main__":
    main()
