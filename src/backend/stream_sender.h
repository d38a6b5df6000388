// What a RunStream handler sends its packets through. The stream accepts one packet at a time: a
// handler that sends from several threads serialises its sends itself.
#pragma once

#include <memory>
#include <string>

#include "backend/records.h"
#include "core/error.h"
#include "data/frame.h"
#include "data/frame_json.h"

namespace cv::backend {

class StreamPacketSender {
 public:
  virtual ~StreamPacketSender() = default;
  virtual Status Send(const StreamPacket& packet) = 0;
};

class StreamSender {
 public:
  explicit StreamSender(std::shared_ptr<StreamPacketSender> packet_sender)
      : packet_sender_(std::move(packet_sender)) {}

  // The frame's JSON form (FrameToJSON with `include`) as one packet; an encoding error is
  // returned and nothing is sent.
  Status SendFrame(const data::Frame& frame, data::FrameInclude include);
  // Fails with "invalid JSON data", sending nothing, unless `data` is one JSON document.
  Status SendJSON(std::string data);
  // Sends `data` unchecked.
  Status SendBytes(std::string data);

 private:
  std::shared_ptr<StreamPacketSender> packet_sender_;
};

std::unique_ptr<StreamSender> NewStreamSender(std::shared_ptr<StreamPacketSender> packet_sender);

}  // namespace cv::backend
