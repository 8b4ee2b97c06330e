/*
 * Encodes a list of payloads into one request and starts a unary Ingest call for it on a borrowed
 * connection. The request is built in a scratch buffer that is taken and given back within
 * EncodeIngestRequest, while the response buffer belongs to the completion callback.
 */
#include "delivery/clients/metricsingester/client.h"

#include <utility>

#include "delivery/grpccodec/codec.h"
#include "wire/metricsingesterpb/metrics_payload.h"

namespace quorv::delivery::clients::metricsingester {
namespace {

// Made once, at first use, so that calls share one std::string instead of building it from the
// string_view each time.
const std::string& IngestMethod() {
  static const std::string method(kIngestMethod);
  return method;
}

class IngesterClient final : public Client {
 public:
  explicit IngesterClient(grpc::ClientConnInterface& conn) : conn_(conn) {}

  void Ingest(const Context& ctx, std::span<const MetricsPayload> payloads, grpc::InvokeCallback done) override {
    ::grpc::ByteBuffer request = EncodeIngestRequest(payloads);
    // The call writes its response through raw, so the buffer must live until the call ends: the
    // callback owns it. The raw pointer is taken first because the unique_ptr is empty once moved
    // into the callback.
    auto response = std::make_unique<::grpc::ByteBuffer>();
    ::grpc::ByteBuffer* raw = response.get();
    conn_.Invoke(ctx, IngestMethod(), request, raw,
                 [response = std::move(response), done = std::move(done)](Error err) mutable {
                   // Frees the unread response before done runs, so it is not held for as long as
                   // done takes.
                   response.reset();
                   std::move(done)(std::move(err));
                 });
  }

 private:
  grpc::ClientConnInterface& conn_;
};

}  // namespace

::grpc::ByteBuffer EncodeIngestRequest(std::span<const MetricsPayload> payloads) {
  // The data plus 32 bytes for each payload: two payloads of 100 and 50 bytes ask for 214.
  size_t estimate = 0;
  for (const auto& p : payloads) estimate += p.data.size() + 32;
  proto::Buffer* scratch = grpccodec::internal::GetScratch(estimate);
  scratch->ResetEncode();
  for (const auto& p : payloads) wire::metricsingesterpb::AppendIngestPayload(*scratch, p.metadata, p.encoding, p.data);
  ::grpc::ByteBuffer out = grpccodec::internal::PooledByteBuffer(scratch->Bytes());
  // Given back only after out is built from scratch->Bytes(); from here on another user may take
  // the buffer, so it must not be touched.
  grpccodec::internal::PutScratch(scratch);
  return out;
}

std::shared_ptr<Client> NewClient(grpc::ClientConnInterface& conn) { return std::make_shared<IngesterClient>(conn); }

}  // namespace quorv::delivery::clients::metricsingester
