#pragma once

#include "base/proto/buffer.h"

namespace quorv::proto {

inline constexpr size_t initMessageBufferSize = 4096;

// The scratch buffers with which one hand-written series encoder composes its messages. One encoder, one task.
struct BufferContainer {
  Buffer MessageBuffer;                 // a whole write-request body
  Buffer SeriesBuffer;                  // one series message under construction
  Buffer LabelAndSampleBuffer;          // one label or one sample message, copied into the series
  Buffer HistogramBuffer;               // one native-histogram message
  Buffer HistogramSpanBuffer;           // one bucket-span message of a histogram
  Buffer CentroidBuffer;                // one t-digest centroid message
  Buffer ScrapeIntervalDurationBuffer;  // the encoded scrape interval, copied into every series
};

// 4 KiB reserved for the request body, 256 bytes each for a series and for a label or sample.
inline BufferContainer NewBufferContainer() {
  BufferContainer c;
  c.MessageBuffer.Reserve(initMessageBufferSize);
  c.SeriesBuffer.Reserve(256);
  c.LabelAndSampleBuffer.Reserve(256);
  return c;
}

// Nothing reserved: for encoders that are pooled themselves.
inline BufferContainer NewBufferContainerWithoutPreallocation() { return BufferContainer(); }

}  // namespace quorv::proto
