// Starting and talking to a plugin executable the way the host does: environment with the magic
// cookie, optional automatic mutual TLS, the handshake line read from its standard output, and a
// gRPC channel over the socket that the line names. Used by cvhost and the end-to-end tests.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>
#include <sys/types.h>

#include "core/error.h"

namespace cvhost {

struct LaunchOptions {
  std::string executable;
  std::vector<std::string> args;
  std::string working_dir;  // empty: this process's
  // Added to (or replacing) the inherited environment; a value of nullopt removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  // Sends a fresh client certificate in PLUGIN_CLIENT_CERT and connects over mutual TLS.
  bool mtls = false;
  // With mtls: present a different certificate than the one announced, as an impostor would.
  bool present_untrusted_cert = false;
  // Asks for connection multiplexing (PLUGIN_MULTIPLEX_GRPC=true) and speaks yamux on the socket;
  // also on when the environment given here or inherited sets the variable to a true value.
  bool multiplex = false;
  std::chrono::milliseconds handshake_timeout{10000};
};

struct Handshake {
  int core_version = 0;
  int app_version = 0;
  std::string network;
  std::string address;
  std::string protocol;
  std::string server_cert;         // base64 DER, may be empty
  std::vector<std::string> extra;  // fields after the sixth
  std::string line;                // as printed, without the newline
};

[[nodiscard]] cv::Result<Handshake> ParseHandshake(std::string_view line);

class PluginProcess {
 public:
  // Starts the executable; Wait or the destructor reaps it. Fails when it cannot be started.
  [[nodiscard]] static cv::Result<std::unique_ptr<PluginProcess>> Start(LaunchOptions options);
  ~PluginProcess();

  // Reads the first line of standard output. Fails when the process ends or the time-out passes
  // first (then Stdout() holds what came).
  [[nodiscard]] cv::Result<Handshake> ReadHandshake();
  // A channel to the address of the handshake (with TLS when mtls was asked). Multiplexed, it
  // opens the yamux session on the socket; the channel then reaches the plugin through a private
  // local socket whose every connection becomes a stream of the session (as a reconnecting host
  // channel would). A TCP address with an empty host (":5000") means this machine.
  [[nodiscard]] cv::Result<std::shared_ptr<grpc::Channel>> Connect(const Handshake& handshake);
  // Multiplexed only, after Connect: a plain (insecure) channel on one new stream of the session,
  // for a brokered connection whose knock the plugin acknowledged.
  [[nodiscard]] cv::Result<std::shared_ptr<grpc::Channel>> OpenStreamChannel();
  bool Multiplexed() const { return mux_ != nullptr; }

  // Waits for the exit status (128 + signal for a killed process); nullopt after the time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Kill();
  pid_t Pid() const { return pid_; }

  // Everything read so far from the two streams; stderr is collected by a background reader.
  std::string Stdout() const;
  std::string Stderr() const;
  // Stderr once it contains `text`, or once it closes or `timeout` passes without it: standard
  // error has its own pipe, so a line written before an answer or the handshake may still be on
  // its way when they arrive.
  std::string StderrOnceContains(
      std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  PluginProcess() = default;
  struct Streams;
  struct Mux;
  LaunchOptions options_;
  std::unique_ptr<Mux> mux_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::shared_ptr<Streams> streams_;
  std::string client_cert_pem_, client_key_pem_;
};

}  // namespace cvhost
