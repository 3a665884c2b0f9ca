// The media half of the built-in LiveKit room transport: WebRTC peer connections on GStreamer's
// webrtcbin, each in a pipeline of its own, driven by a GLib main loop on a thread of the engine's
// own. GStreamer stays behind livekit_webrtc.cpp; this header speaks in plain values.
//
// Every member may be called from any thread except GStreamer's streaming threads; the events come
// from GStreamer's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "livekit_signal.hpp"

namespace qorv_zavodizod::realtime_session::livekit::transport {

enum class PeerState { connecting, connected, failed, closed };

// What a peer connection reports; called on GStreamer's threads, never after close() has returned.
class PeerEvents {
 public:
  virtual ~PeerEvents() = default;
  // A local description to send: "offer" (after negotiation became needed) or "answer" (to a
  // remote offer).
  virtual void on_local_description(std::string type, std::string sdp) = 0;
  // A local candidate as JSON candidate-init text ({"candidate", "sdpMid", "sdpMLineIndex"}).
  virtual void on_local_candidate(std::string candidate_init) = 0;
  virtual void on_state(PeerState state) = 0;
  // A remote audio stream began (keyed by its media section's mid); its PCM16 follows.
  virtual void on_remote_audio(std::string mid) = 0;
  virtual void on_remote_audio_frame(std::string mid, std::string pcm, int sample_rate, int channels) = 0;
  // One message of a data channel.
  virtual void on_data(std::string label, std::string bytes) = 0;
  // A failure inside the pipeline (an element error); the connection is unusable.
  virtual void on_error(std::string message) = 0;
};

struct DataChannelOptions {
  std::string label;
  bool ordered = true;
};

struct PeerOptions {
  std::vector<IceServer> ice_servers;
  // Host addresses ICE gathers candidates on; empty: every interface but loopback.
  std::vector<std::string> local_addresses;
  // Decoded remote audio: this rate (Hz), mono, PCM16.
  int output_sample_rate = 48000;
  // Offers whenever negotiation becomes needed (the publisher); otherwise only answers.
  bool offerer = true;
  // Created as the connection starts; an offerer offers only once they exist, so that its first
  // offer carries them (an offer without a media section has no ICE credentials, and a LiveKit
  // server refuses it).
  std::vector<DataChannelOptions> data_channels;
};

// PCM16 mono at a fixed rate into an Opus track of a peer connection, sent at the pace of time.
class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // Queues the samples for encoding; false once the connection is closed.
  virtual bool push(std::string_view pcm) = 0;
  // How far the queued audio runs ahead of the clock (zero when it does not).
  virtual std::chrono::nanoseconds ahead() const = 0;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  // A data channel beside those of PeerOptions; it leads to a new negotiation.
  virtual void create_data_channel(std::string label, bool ordered) = 0;
  // An Opus track fed with PCM16 mono at `sample_rate`, announced with `track_id` in the SDP.
  virtual std::shared_ptr<AudioInput> add_audio_input(std::string track_id, int sample_rate) = 0;
  // Applies a remote "offer" (and answers it) or "answer".
  virtual void set_remote_description(std::string type, std::string sdp) = 0;
  virtual void add_remote_candidate(std::string candidate_init) = 0;
  // Sends on a data channel opened by either side, once it is open when it is still connecting; false
  // when there is no such channel, or it is closing or closed.
  virtual bool send_data(std::string_view label, std::string_view bytes) = 0;
  // Lets go of the decoding of the remote audio on `mid` (its SSRC's jitter buffer and decoder);
  // media that comes on it later starts a new remote audio stream (on_remote_audio).
  virtual void release_remote_audio(std::string mid) = 0;
  // Stops the pipeline; no event follows. Idempotent.
  virtual void close() = 0;
};

// One GLib main loop on a thread of its own, and the peer connections that use it. Destroying the
// engine closes its connections and joins the thread.
class WebRtcEngine {
 public:
  // OptionalPackageError when GStreamer or one of the elements needed is missing.
  static void check_available();
  static std::shared_ptr<WebRtcEngine> create();
  virtual ~WebRtcEngine() = default;
  virtual std::shared_ptr<PeerConnection> create_peer(std::string name, PeerOptions options,
                                                      std::shared_ptr<PeerEvents> events) = 0;
  // Closes every connection and stops the thread. Idempotent.
  virtual void shutdown() = 0;
};

// Whether ICE has a host address to gather on: one of `wanted`, or (when empty) any address of this
// host but loopback.
bool has_usable_local_address(const std::vector<std::string>& wanted);

// The engine threads and the pipelines alive in the process (for checks that nothing is left running).
int running_engine_threads() noexcept;
int live_pipelines() noexcept;

}  // namespace qorv_zavodizod::realtime_session::livekit::transport
