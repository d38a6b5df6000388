/*
 * Turns frames, JSON text or raw bytes into one StreamPacket per call and hands it to the shared
 * packet sender, whose status goes straight back to the caller.
 */
#include "backend/stream_sender.h"

namespace cv::backend {

Status StreamSender::SendFrame(const data::Frame& frame, data::FrameInclude include) {
  Result<std::string> json = data::FrameToJSON(frame, include);
  if (!json) return Unexpected(json.error());
  return packet_sender_->Send(StreamPacket{*std::move(json)});
}

Status StreamSender::SendJSON(std::string data) {
  // The check runs before the text is moved into the packet, so a rejected document never reaches
  // the stream.
  if (!IsValidJSON(data)) return Unexpected(NewError("invalid JSON data"));
  return packet_sender_->Send(StreamPacket{std::move(data)});
}

Status StreamSender::SendBytes(std::string data) {
  return packet_sender_->Send(StreamPacket{std::move(data)});
}

std::unique_ptr<StreamSender> NewStreamSender(std::shared_ptr<StreamPacketSender> packet_sender) {
  return std::make_unique<StreamSender>(std::move(packet_sender));
}

}  // namespace cv::backend
