// Thread rules of the transport. Each callback below runs on the thread named, and takes only what
// it says; a GStreamer thread must never wait for the main loop or a caller, since they may be
// waiting in webrtcbin for that very thread.
//
// - Callers' threads (the PeerConnection members): hold GstPeer::mutex_ around their calls into
//   webrtcbin; its action signals ("get-transceivers", "set-remote-description", ...) take
//   webrtcbin's own lock and may wait for its thread, so no callback may take GstPeer::mutex_.
// - webrtcbin's own thread: "on-negotiation-needed", the promises' change functions, "on-ice-
//   candidate", the "notify::" of the states, "on-data-channel". They take Hub::mutex and may emit
//   webrtcbin's action signals (which queue work for that same thread and never wait for it).
// - SCTP's streaming thread: the data channels' "on-message-*" and "on-open". Hub::mutex only.
// - The jitter buffer's streaming thread, inside rtpbin as it exposes a pad: webrtcbin's
//   "pad-added". It adds a decoding branch to the pipeline, takes Hub::mutex, and hands the
//   release of the branch it replaces to the main loop (g_main_context_invoke_full, which does not
//   wait since the loop's thread owns the context).
// - Whatever thread adds an element, possibly a streaming thread holding rtpbin's session lock:
//   "deep-element-added". It adds a buffer probe and nothing else.
// - Streaming threads, in pad probes: only the RED decoder's buffer probe, which changes the buffer
//   and nothing else. A probe callback never emits a signal, takes a lock or waits: GStreamer may
//   run it at the end of any push through its pad, under whatever lock the pushing thread holds
//   (rtpbin's session lock, for one, which "clear-ssrc" takes again).
// - The decoding branch's queue thread: the appsink's "new-sample". Hub::mutex only.
// - The engine's main loop: the bus watch, and the release of decoding branches, which holds
//   Hub::release_mutex (close() takes it as it marks the connection closed) and clears SSRCs with
//   the SSRC demuxer's sink pad stream locks held. Those it only tries (a streaming thread inside
//   the demuxer may hold rtpbin's session lock, which the clear takes): a busy demuxer is tried
//   again later, never waited for.
// - PeerEvents are called on the GStreamer threads above with no lock of the transport held; they
//   only hand the event on and never call back into the connection.
// Hub::mutex guards plain data and is taken last (after GstPeer::mutex_): under it nothing calls
// into GStreamer but a data channel's "ready-state" read.

#include "livekit_webrtc.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#define GST_USE_UNSTABLE_API
#include <nice/agent.h>
#include <nice/interfaces.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#include <sanitizer/tsan_interface.h>
#define QORV_LIVEKIT_TSAN 1
#endif
#endif

namespace qorv_zavodizod::realtime_session::livekit::transport {

namespace {

namespace json = boost::json;

std::atomic<int> g_engine_threads{0};

// GStreamer hands the data of our callbacks between its threads under GLib's own locks, which
// ThreadSanitizer cannot see (GLib is not instrumented); each hand-off is declared to it: released
// when given to GStreamer and at the end of every callback, acquired at the start of every callback
// and before the data is freed.
void livekit_webrtc_release(const void* data) {
#ifdef QORV_LIVEKIT_TSAN
  __tsan_release(const_cast<void*>(data));
#else
  (void)data;
#endif
}
void livekit_webrtc_acquire(const void* data) {
#ifdef QORV_LIVEKIT_TSAN
  __tsan_acquire(const_cast<void*>(data));
#else
  (void)data;
#endif
}
template <class T>
T* livekit_webrtc_handed(T* data) {
  livekit_webrtc_release(data);
  return data;
}
template <class T>
void livekit_webrtc_dispose(gpointer data) {
  livekit_webrtc_acquire(data);
  delete static_cast<T*>(data);
}
struct Received {
  explicit Received(const void* data) : data(data) { livekit_webrtc_acquire(data); }
  ~Received() { livekit_webrtc_release(data); }
  Received(const Received&) = delete;
  Received& operator=(const Received&) = delete;
  const void* data;
};

constexpr const char* kRequiredElements[] = {"webrtcbin", "nicesrc", "dtlssrtpenc", "sctpenc", "opusenc", "opusdec", "clocksync",
                                             "rtpopuspay", "rtpopusdepay", "appsrc", "appsink", "audioconvert",
                                             "audioresample"};

void livekit_webrtc_init() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      failure = std::string("GStreamer could not be initialised: ") + (error ? error->message : "unknown error");
      if (error) g_error_free(error);
      return;
    }
    for (const char* name : kRequiredElements) {
      GstElementFactory* factory = gst_element_factory_find(name);
      if (factory == nullptr) {
        failure = std::string("The GStreamer element '") + name +
                  "' is missing. Install gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, "
                  "gstreamer1.0-plugins-bad and gstreamer1.0-nice and retry.";
        return;
      }
      gst_object_unref(factory);
    }
  });
  if (!failure.empty()) {
    qorv_core::DebugInfo info;
    info.set("module", "livekit");
    throw qorv_core::OptionalPackageError(failure, std::move(info));
  }
}

std::string livekit_webrtc_error_text(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// The mid of every media section of a description, in order.
std::vector<std::string> livekit_webrtc_mids(const GstSDPMessage* sdp) {
  std::vector<std::string> mids;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
    mids.emplace_back(mid != nullptr ? mid : std::to_string(i));
  }
  return mids;
}

// "stun:host:port" -> "stun://host:port"; TURN URLs take the credentials in their authority.
std::string livekit_webrtc_ice_uri(const std::string& url, const IceServer& server) {
  const auto colon = url.find(':');
  if (colon == std::string::npos) return {};
  std::string scheme = url.substr(0, colon);
  std::string rest = url.substr(colon + 1);
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  if (scheme == "stun" || scheme == "stuns") return scheme + "://" + rest;
  if (scheme != "turn" && scheme != "turns") return {};
  auto escape = [](const std::string& text) {
    char* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
    std::string out = escaped;
    g_free(escaped);
    return out;
  };
  return scheme + "://" + escape(server.username) + ":" + escape(server.credential) + "@" + rest;
}

// What the GStreamer callbacks of one connection share. They hold it through heap-allocated shared
// pointers freed with the callbacks, so it outlives every callback whatever the order of tear-down.
struct Hub {
  std::mutex mutex;
  std::shared_ptr<PeerEvents> events;
  std::vector<std::string> local_mids;
  std::vector<std::string> remote_mids;
  std::map<std::string, GstWebRTCDataChannel*> channels;
  // Messages for a channel that is still connecting, sent once it opens.
  std::map<std::string, std::vector<std::string>> pending_data;
  // The track ids of the local audio tracks.
  std::set<std::string> track_ids;
  // The mids of the audio sections the last remote offer has idle.
  std::set<std::string> idle_mids;
  int output_sample_rate = 48000;
  bool offerer = true;
  // One offer at a time: a need that arises while an offer waits for its answer is met after it.
  bool offer_pending = false;
  bool offer_needed_again = false;
  // No offer before the connection's own data channels exist (webrtcbin asks for a negotiation as
  // it starts, before they can be made); a need seen until then is met once they do.
  bool channels_ready = true;
  bool offer_needed_early = false;
  // ICE restarts: the remote offer's last ufrag, and the credentials the answer to a restart
  // carries (empty when none is pending).
  std::string remote_ufrag;
  std::string restart_ufrag;
  std::string restart_pwd;
  NiceAgent* agent = nullptr;  // owned by webrtcbin's ICE object, which outlives the callbacks' use
  // The decoding branch of each remote audio SSRC, by mid, and the main context that releases them.
  struct RemoteBranch {
    guint ssrc = 0;
    GstElement* bin = nullptr;  // a reference of its own
  };
  std::map<std::string, std::vector<RemoteBranch>> branches;
  // The SSRCs let go of on each mid: an RTCP report of one that comes late makes rtpbin start a
  // stream of it again, cleared once more when the section's next SSRC comes.
  std::map<std::string, std::set<guint>> released_ssrcs;
  GMainContext* context = nullptr;
  // Held while branches are let go of, and by close() as it marks the connection closed: no
  // branch changes state beside the pipeline's own stop.
  std::mutex release_mutex;
  bool closed = false;

  std::shared_ptr<PeerEvents> listener() {
    std::lock_guard lock(mutex);
    return events;
  }
};

using HubRef = std::shared_ptr<Hub>;

HubRef& livekit_webrtc_hub(gpointer data) { return *static_cast<HubRef*>(data); }
void livekit_webrtc_free_hub(gpointer data, GClosure* = nullptr) { livekit_webrtc_dispose<HubRef>(data); }
gpointer livekit_webrtc_hold(const HubRef& hub) { return livekit_webrtc_handed(new HubRef(hub)); }

template <class F>
gulong livekit_webrtc_connect(gpointer instance, const char* signal, F callback, const HubRef& hub) {
  return g_signal_connect_data(instance, signal, G_CALLBACK(callback), livekit_webrtc_hold(hub),
                               livekit_webrtc_free_hub, GConnectFlags(0));
}

// A promise's callback with the webrtcbin element and the hub.
struct PromiseContext {
  HubRef hub;
  GstElement* webrtc;
  std::string type;
  std::string sdp;
  ~PromiseContext() { gst_object_unref(webrtc); }
};

void livekit_webrtc_report_error(const HubRef& hub, std::string message) {
  if (auto events = hub->listener()) events->on_error(std::move(message));
}

void livekit_webrtc_send_candidates_again(const HubRef& hub);

void livekit_webrtc_on_local_description_set(GstPromise* promise, gpointer data) {
  Received received(data);
  auto* context = static_cast<PromiseContext*>(data);
  const bool replied = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
  const GstStructure* reply = replied ? gst_promise_get_reply(promise) : nullptr;
  const bool failed = reply != nullptr && gst_structure_has_field(reply, "error");
  gst_promise_unref(promise);
  if (!replied) return;  // the connection is closing
  if (failed) {
    livekit_webrtc_report_error(context->hub, "Applying the local WebRTC " + context->type + " failed.");
    return;
  }
  bool restarted = false;
  if (context->type == "answer") {
    std::lock_guard lock(context->hub->mutex);
    restarted = !context->hub->restart_ufrag.empty();
    context->hub->restart_ufrag.clear();
    context->hub->restart_pwd.clear();
  }
  if (auto events = context->hub->listener())
    events->on_local_description(context->type, std::move(context->sdp));
  if (restarted) livekit_webrtc_send_candidates_again(context->hub);
}

// The index of the media's first attribute `key` (with a value starting with `prefix`), or -1.
int livekit_webrtc_attribute(const GstSDPMedia* media, const char* key, std::string_view prefix = {}) {
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, i);
    if (g_strcmp0(attribute->key, key) == 0 &&
        std::string_view(attribute->value != nullptr ? attribute->value : "").starts_with(prefix))
      return static_cast<int>(i);
  }
  return -1;
}

// A LiveKit server idles the section of an unpublished track (offers it "a=inactive") and may give
// it to a new track later (offers it "a=sendonly" again). webrtcbin (1.22) cannot take a section
// back from inactive ("transceiver direction changes are not implemented"), so it never sees one
// go idle: an idle audio section of the remote offer is applied as sending, and answered
// "a=inactive" (livekit_webrtc_outgoing_sdp); no media comes meanwhile, and the new track's SSRC
// gets a receiving pad of its own. Returns the mids of those sections.
std::set<std::string> livekit_webrtc_receive_idle(GstSDPMessage* sdp) {
  std::set<std::string> idle;
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
    if (g_strcmp0(gst_sdp_media_get_media(media), "audio") != 0) continue;
    if (gst_sdp_media_get_port(media) == 0 && livekit_webrtc_attribute(media, "bundle-only") < 0) continue;
    const int inactive = livekit_webrtc_attribute(media, "inactive");
    const char* mid = gst_sdp_media_get_attribute_val(media, "mid");
    if (inactive < 0 || mid == nullptr) continue;
    GstSDPAttribute sending;
    gst_sdp_attribute_set(&sending, "sendonly", "");
    gst_sdp_media_replace_attribute(media, static_cast<guint>(inactive), &sending);
    idle.insert(mid);
  }
  return idle;
}

// The payload type that an "a=rtpmap" line maps to `encoding` (case-insensitive), or -1.
int livekit_webrtc_payload(const GstSDPMedia* media, const char* encoding) {
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, i);
    if (g_strcmp0(attribute->key, "rtpmap") != 0 || attribute->value == nullptr) continue;
    int pt = -1;
    char name[32] = {};
    if (std::sscanf(attribute->value, "%d %31[^/]", &pt, name) == 2 && g_ascii_strcasecmp(name, encoding) == 0)
      return pt;
  }
  return -1;
}

// The text of a local description as it goes to the server, written as browsers write it where
// webrtcbin differs in ways other stacks mind:
// - a bundled section has the port of the bundle (9) and no "a=bundle-only", which some stacks ignore;
// - an audio track is named by its track id in "a=msid" (and in "a=ssrc ... msid:"), as the server
//   matches it to the track published under that client id;
// - RED is described as redundancy of Opus ("a=rtpmap:63 red/48000/2", "a=fmtp:63 111/111");
// - a section the remote offer has idle (see livekit_webrtc_receive_idle) is answered "a=inactive".
std::string livekit_webrtc_outgoing_sdp(const GstSDPMessage* original, const std::set<std::string>& track_ids,
                                        const std::set<std::string>& idle_mids) {
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_copy(original, &sdp);
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
    if (const char* mid = gst_sdp_media_get_attribute_val(media, "mid"); mid != nullptr && idle_mids.contains(mid))
      if (const int recvonly = livekit_webrtc_attribute(media, "recvonly"); recvonly >= 0) {
        GstSDPAttribute inactive;
        gst_sdp_attribute_set(&inactive, "inactive", "");
        gst_sdp_media_replace_attribute(media, static_cast<guint>(recvonly), &inactive);
      }
    if (const int bundle_only = livekit_webrtc_attribute(media, "bundle-only"); bundle_only >= 0) {
      gst_sdp_media_remove_attribute(media, static_cast<guint>(bundle_only));
      if (gst_sdp_media_get_port(media) == 0) gst_sdp_media_set_port_info(media, 9, 0);
    }
    std::string msid;
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, i);
      if (g_strcmp0(attribute->key, "ssrc") != 0 || attribute->value == nullptr) continue;
      const std::string value = attribute->value;
      const std::size_t at = value.find(" msid:");
      if (at == std::string::npos) continue;
      const std::string ids = value.substr(at + 6);
      const std::string stream = ids.substr(0, ids.find(' '));
      if (!track_ids.contains(stream)) continue;
      msid = stream + " " + stream;
      GstSDPAttribute replaced;
      gst_sdp_attribute_set(&replaced, "ssrc", (value.substr(0, at) + " msid:" + msid).c_str());
      gst_sdp_media_replace_attribute(media, i, &replaced);
    }
    if (!msid.empty() && livekit_webrtc_attribute(media, "msid") < 0)
      gst_sdp_media_add_attribute(media, "msid", msid.c_str());
    const int opus = livekit_webrtc_payload(media, "opus");
    const int red = livekit_webrtc_payload(media, "red");
    if (opus >= 0 && red >= 0) {
      const std::string pt = std::to_string(red) + " ";
      const std::string redundancy = std::to_string(opus) + "/" + std::to_string(opus);
      GstSDPAttribute map;
      gst_sdp_attribute_set(&map, "rtpmap", (pt + "red/48000/2").c_str());
      gst_sdp_media_replace_attribute(media, static_cast<guint>(livekit_webrtc_attribute(media, "rtpmap", pt)), &map);
      if (const int fmtp = livekit_webrtc_attribute(media, "fmtp", pt); fmtp >= 0) {
        GstSDPAttribute format;
        gst_sdp_attribute_set(&format, "fmtp", (pt + redundancy).c_str());
        gst_sdp_media_replace_attribute(media, static_cast<guint>(fmtp), &format);
      } else {
        gst_sdp_media_add_attribute(media, "fmtp", (pt + redundancy).c_str());
      }
    }
  }
  gchar* text = gst_sdp_message_as_text(sdp);
  std::string out = text;
  g_free(text);
  gst_sdp_message_free(sdp);
  return out;
}

// The first "a=ice-ufrag" of the session or of a media section.
std::string livekit_webrtc_ice_ufrag(const GstSDPMessage* sdp) {
  if (const char* ufrag = gst_sdp_message_get_attribute_val(sdp, "ice-ufrag")) return ufrag;
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m)
    if (const char* ufrag = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, m), "ice-ufrag"))
      return ufrag;
  return {};
}

// Replaces the ICE credentials of every media section.
void livekit_webrtc_set_ice_credentials(GstSDPMessage* sdp, const std::string& ufrag, const std::string& pwd) {
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
    for (const auto& [key, value] : {std::pair{"ice-ufrag", &ufrag}, std::pair{"ice-pwd", &pwd}}) {
      if (const int at = livekit_webrtc_attribute(media, key); at >= 0) {
        GstSDPAttribute attribute;  // the media takes what it holds
        gst_sdp_attribute_set(&attribute, key, value->c_str());
        gst_sdp_media_replace_attribute(media, static_cast<guint>(at), &attribute);
      } else {
        gst_sdp_media_add_attribute(media, key, value->c_str());
      }
    }
  }
}

// Random ICE credentials (RFC 8839: at least 4 and 22 characters of the ice-char set), from a
// cryptographically secure generator (RFC 8445 asks it of the password): each character is 6 bits of
// one random byte. Empty when the generator fails.
std::string livekit_webrtc_ice_chars(std::size_t count) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) return {};
  std::string out(count, 'a');
  for (std::size_t i = 0; i < count; ++i) out[i] = kChars[static_cast<unsigned char>(bytes[i]) & 63];
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return out;
}

// After an ICE restart: the candidates ICE keeps, sent again under the new credentials.
void livekit_webrtc_send_candidates_again(const HubRef& hub) {
  NiceAgent* agent = nullptr;
  std::string mid;
  {
    std::lock_guard lock(hub->mutex);
    agent = hub->agent;
    mid = hub->local_mids.empty() ? "0" : hub->local_mids.front();
  }
  auto events = hub->listener();
  if (agent == nullptr || !events) return;
  for (guint stream = 1; stream <= 8; ++stream) {
    GSList* candidates = nice_agent_get_local_candidates(agent, stream, NICE_COMPONENT_TYPE_RTP);
    for (GSList* item = candidates; item != nullptr; item = item->next) {
      gchar* line = nice_agent_generate_local_candidate_sdp(agent, static_cast<NiceCandidate*>(item->data));
      if (line == nullptr) continue;
      std::string candidate = line;
      g_free(line);
      if (candidate.starts_with("a=")) candidate.erase(0, 2);
      json::object init{{"candidate", candidate}, {"sdpMid", mid}, {"sdpMLineIndex", 0}};
      events->on_local_candidate(json::serialize(init));
    }
    g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  }
}

void livekit_webrtc_on_description_created(GstPromise* promise, gpointer data) {
  Received received(data);
  auto* context = static_cast<PromiseContext*>(data);
  const GstStructure* reply = gst_promise_get_reply(promise);
  GstWebRTCSessionDescription* description = nullptr;
  if (reply != nullptr) gst_structure_get(reply, context->type.c_str(), GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
  if (description == nullptr) {
    gst_promise_unref(promise);
    livekit_webrtc_report_error(context->hub, "Creating the WebRTC " + context->type + " failed.");
    return;
  }
  gst_promise_unref(promise);
  {
    std::lock_guard lock(context->hub->mutex);
    context->hub->local_mids = livekit_webrtc_mids(description->sdp);
  }
  std::set<std::string> track_ids;
  std::set<std::string> idle_mids;
  std::string restart_ufrag;
  std::string restart_pwd;
  {
    std::lock_guard lock(context->hub->mutex);
    track_ids = context->hub->track_ids;
    if (context->type == "answer") {
      idle_mids = context->hub->idle_mids;
      restart_ufrag = context->hub->restart_ufrag;
      restart_pwd = context->hub->restart_pwd;
    }
  }
  // webrtcbin (1.22) answers an ICE restart with the credentials of its last answer: the answer
  // carries new ones, which applying it hands to ICE.
  if (!restart_ufrag.empty()) livekit_webrtc_set_ice_credentials(description->sdp, restart_ufrag, restart_pwd);
  std::string sdp = livekit_webrtc_outgoing_sdp(description->sdp, track_ids, idle_mids);
  // Reported once applied, so that the other side's answer, or its media, never finds it missing.
  // The promise is answered on webrtcbin's own thread before the candidates the description leads
  // to, so it still goes out ahead of them.
  auto* applied = livekit_webrtc_handed(new PromiseContext{context->hub, GST_ELEMENT(gst_object_ref(context->webrtc)),
                                                           context->type, std::move(sdp)});
  GstPromise* set = gst_promise_new_with_change_func(livekit_webrtc_on_local_description_set, applied,
                                                     livekit_webrtc_dispose<PromiseContext>);
  g_signal_emit_by_name(context->webrtc, "set-local-description", description, set);
  gst_webrtc_session_description_free(description);
}

void livekit_webrtc_create(GstElement* webrtc, const HubRef& hub, const char* type) {
  auto* context = livekit_webrtc_handed(new PromiseContext{hub, GST_ELEMENT(gst_object_ref(webrtc)), type, {}});
  GstPromise* promise = gst_promise_new_with_change_func(livekit_webrtc_on_description_created, context,
                                                         livekit_webrtc_dispose<PromiseContext>);
  g_signal_emit_by_name(webrtc, std::string_view(type) == "offer" ? "create-offer" : "create-answer", nullptr,
                        promise);
}

void livekit_webrtc_on_negotiation_needed(GstElement* webrtc, gpointer data) {
  Received received(data);
  HubRef& hub = livekit_webrtc_hub(data);
  if (!hub->offerer) return;
  {
    std::lock_guard lock(hub->mutex);
    if (!hub->channels_ready) {
      hub->offer_needed_early = true;
      return;
    }
    if (hub->offer_pending) {
      hub->offer_needed_again = true;
      return;
    }
    hub->offer_pending = true;
  }
  livekit_webrtc_create(webrtc, hub, "offer");
}

void livekit_webrtc_on_remote_answer_set(GstPromise* promise, gpointer data) {
  Received received(data);
  auto* context = static_cast<PromiseContext*>(data);
  gst_promise_unref(promise);
  bool again = false;
  {
    std::lock_guard lock(context->hub->mutex);
    context->hub->offer_pending = false;
    again = std::exchange(context->hub->offer_needed_again, false);
    if (again) context->hub->offer_pending = true;
  }
  if (again) livekit_webrtc_create(context->webrtc, context->hub, "offer");
}

void livekit_webrtc_on_remote_offer_set(GstPromise* promise, gpointer data) {
  Received received(data);
  auto* context = static_cast<PromiseContext*>(data);
  gst_promise_unref(promise);
  livekit_webrtc_create(context->webrtc, context->hub, "answer");
}

void livekit_webrtc_on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  Received received(data);
  HubRef& hub = livekit_webrtc_hub(data);
  if (candidate == nullptr || *candidate == '\0') return;
  std::string mid;
  {
    std::lock_guard lock(hub->mutex);
    mid = mline < hub->local_mids.size() ? hub->local_mids[mline] : std::to_string(mline);
  }
  json::object init{{"candidate", candidate}, {"sdpMid", mid}, {"sdpMLineIndex", mline}};
  if (auto events = hub->listener()) events->on_local_candidate(json::serialize(init));
}

void livekit_webrtc_on_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  Received received(data);
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  GstWebRTCICEConnectionState ice = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, "ice-connection-state", &ice, nullptr);
  PeerState out = PeerState::connecting;
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED || ice == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED)
    out = PeerState::failed;
  else if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED)
    out = PeerState::connected;
  else if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED)
    out = PeerState::closed;
  if (auto events = livekit_webrtc_hub(data)->listener()) events->on_state(out);
}

void livekit_webrtc_on_message_data(GstWebRTCDataChannel* channel, GBytes* bytes, gpointer data) {
  Received received(data);
  if (bytes == nullptr) return;
  gsize size = 0;
  const auto* raw = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  std::string name = label != nullptr ? label : "";
  g_free(label);
  if (auto events = livekit_webrtc_hub(data)->listener()) events->on_data(std::move(name), std::string(raw, size));
}

void livekit_webrtc_on_message_string(GstWebRTCDataChannel* channel, gchar* text, gpointer data) {
  Received received(data);
  if (text == nullptr) return;
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  std::string name = label != nullptr ? label : "";
  g_free(label);
  if (auto events = livekit_webrtc_hub(data)->listener()) events->on_data(std::move(name), text);
}

// Sends the bytes; false when the channel would not take them.
bool livekit_webrtc_send(GstWebRTCDataChannel* channel, std::string_view bytes) {
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GError* error = nullptr;
  const bool sent = gst_webrtc_data_channel_send_data_full(channel, data, &error);
  if (error != nullptr) g_error_free(error);
  g_bytes_unref(data);
  return sent;
}

void livekit_webrtc_on_channel_open(GstWebRTCDataChannel* channel, gpointer data) {
  Received received(data);
  HubRef& hub = livekit_webrtc_hub(data);
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  std::vector<std::string> pending;
  {
    std::lock_guard lock(hub->mutex);
    if (auto it = hub->pending_data.find(label != nullptr ? label : ""); it != hub->pending_data.end()) {
      pending = std::move(it->second);
      hub->pending_data.erase(it);
    }
  }
  g_free(label);
  for (const std::string& bytes : pending) livekit_webrtc_send(channel, bytes);
}

void livekit_webrtc_keep_channel(const HubRef& hub, GstWebRTCDataChannel* channel) {
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  std::string name = label != nullptr ? label : "";
  g_free(label);
  livekit_webrtc_connect(channel, "on-message-data", livekit_webrtc_on_message_data, hub);
  livekit_webrtc_connect(channel, "on-message-string", livekit_webrtc_on_message_string, hub);
  livekit_webrtc_connect(channel, "on-open", livekit_webrtc_on_channel_open, hub);
  std::lock_guard lock(hub->mutex);
  auto& slot = hub->channels[name];
  if (slot != nullptr) gst_object_unref(slot);
  slot = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel));
}

void livekit_webrtc_on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  Received received(data);
  livekit_webrtc_keep_channel(livekit_webrtc_hub(data), channel);
}

struct SinkContext {
  HubRef hub;
  std::string mid;
};

GstFlowReturn livekit_webrtc_on_sample(GstAppSink* sink, gpointer data) {
  Received received(data);
  auto* context = static_cast<SinkContext*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_EOS;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    std::string pcm(reinterpret_cast<const char*>(map.data), map.size);
    gst_buffer_unmap(buffer, &map);
    if (auto events = context->hub->listener())
      events->on_remote_audio_frame(context->mid, std::move(pcm), context->hub->output_sample_rate, 1);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

std::string livekit_webrtc_pad_mid(GstPad* pad) {
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(pad, "transceiver", &transceiver, nullptr);
  std::string mid;
  if (transceiver != nullptr) {
    gchar* text = nullptr;
    g_object_get(transceiver, "mid", &text, nullptr);
    if (text != nullptr) mid = text;
    g_free(text);
    gst_object_unref(transceiver);
  }
  return mid;
}

// Decoding branches to let go of, on the engine's main loop.
struct BranchRelease {
  HubRef hub;
  GstElement* webrtc;
  GstElement* pipeline;
  // The main loop's context (not a reference of its own: the release runs on it).
  GMainContext* context;
  std::vector<Hub::RemoteBranch> branches;
  // SSRCs to clear again, without a branch.
  std::vector<guint> lingering;
  ~BranchRelease() {
    for (Hub::RemoteBranch& branch : branches) gst_object_unref(branch.bin);
    gst_object_unref(webrtc);
    gst_object_unref(pipeline);
  }
};

// rtpbin (1.22) leaves an SSRC's source pad behind when a FEC decoder served its stream; a stream
// of the same SSRC later could not have its own. Removes those of `ssrcs`.
void livekit_webrtc_remove_stale_pads(GstElement* rtpbin, const std::vector<guint>& ssrcs) {
  std::vector<GstPad*> stale;
  GstIterator* pads = gst_element_iterate_src_pads(rtpbin);
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
    auto* pad = GST_PAD(g_value_get_object(&item));
    unsigned session = 0;
    unsigned ssrc = 0;
    unsigned pt = 0;
    if (std::sscanf(GST_OBJECT_NAME(pad), "recv_rtp_src_%u_%u_%u", &session, &ssrc, &pt) == 3 &&
        std::find(ssrcs.begin(), ssrcs.end(), ssrc) != ssrcs.end())
      stale.push_back(GST_PAD(gst_object_ref(pad)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(pads);
  for (GstPad* pad : stale) {
    gst_pad_set_active(pad, FALSE);
    gst_element_remove_pad(rtpbin, pad);
    gst_object_unref(pad);
  }
}

// Clears `ssrcs` in one SSRC demuxer while no packet is inside it: clearing an SSRC while a packet
// of it is in the demuxer races with the demuxer making the SSRC's pads again (GStreamer 1.22), so
// "clear-ssrc" is emitted with the stream locks of both its sink pads held (the lock a packet or
// serialized event holds while the demuxer handles it). The locks are only tried, never waited
// for: a streaming thread inside the demuxer may be in rtpbin under its session lock, which the
// clear takes too. False when the demuxer stayed busy for `budget`.
bool livekit_webrtc_clear_quietly(GstElement* demuxer, const std::vector<guint>& ssrcs,
                                  std::chrono::milliseconds budget) {
  GstPad* rtcp = gst_element_get_static_pad(demuxer, "rtcp_sink");
  GstPad* rtp = gst_element_get_static_pad(demuxer, "sink");
  const auto deadline = std::chrono::steady_clock::now() + budget;
  bool cleared = false;
  for (;;) {
    const bool rtcp_held = rtcp == nullptr || GST_PAD_STREAM_TRYLOCK(rtcp);
    const bool rtp_held = rtcp_held && (rtp == nullptr || GST_PAD_STREAM_TRYLOCK(rtp));
    if (rtp_held) {
      for (guint ssrc : ssrcs) g_signal_emit_by_name(demuxer, "clear-ssrc", ssrc);
      if (GstElement* rtpbin = GST_ELEMENT(gst_element_get_parent(demuxer))) {
        livekit_webrtc_remove_stale_pads(rtpbin, ssrcs);
        gst_object_unref(rtpbin);
      }
      cleared = true;
    }
    if (rtp_held && rtp != nullptr) GST_PAD_STREAM_UNLOCK(rtp);
    if (rtcp_held && rtcp != nullptr) GST_PAD_STREAM_UNLOCK(rtcp);
    if (cleared || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (rtcp != nullptr) gst_object_unref(rtcp);
  if (rtp != nullptr) gst_object_unref(rtp);
  return cleared;
}

// Clears `ssrcs` in every SSRC demuxer inside webrtcbin: each SSRC's jitter buffer and payload
// demuxer go, and with them rtpbin's and webrtcbin's pads of it. On the main loop. False when a
// demuxer stayed busy (the SSRCs are then cleared at a later try; clearing one twice is harmless).
bool livekit_webrtc_clear_ssrcs(GstElement* webrtc, const std::vector<guint>& ssrcs) {
  if (ssrcs.empty()) return true;
  std::vector<GstElement*> demuxers;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  for (bool more = true; more;) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory != nullptr && g_strcmp0(GST_OBJECT_NAME(factory), "rtpssrcdemux") == 0)
          demuxers.push_back(GST_ELEMENT(gst_object_ref(element)));
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        for (GstElement* demuxer : demuxers) gst_object_unref(demuxer);
        demuxers.clear();
        gst_iterator_resync(it);
        break;
      default:
        more = false;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  bool all_cleared = true;
  for (GstElement* demuxer : demuxers) {
    all_cleared = livekit_webrtc_clear_quietly(demuxer, ssrcs, std::chrono::milliseconds(20)) && all_cleared;
    gst_object_unref(demuxer);
  }
  return all_cleared;
}

// True when nothing feeds the branch any more: its sink pad is unlinked, or linked to a pad of
// webrtcbin that leads nowhere.
bool livekit_webrtc_branch_unfed(GstElement* bin) {
  GstPad* sink = gst_element_get_static_pad(bin, "sink");
  if (sink == nullptr) return true;
  GstPad* peer = gst_pad_get_peer(sink);
  gst_object_unref(sink);
  if (peer == nullptr) return true;
  bool unfed = false;
  if (GST_IS_GHOST_PAD(peer)) {
    GstPad* target = gst_ghost_pad_get_target(GST_GHOST_PAD(peer));
    unfed = target == nullptr;
    if (target != nullptr) gst_object_unref(target);
  }
  gst_object_unref(peer);
  return unfed;
}

gboolean livekit_webrtc_release_branches(gpointer data) {
  Received received(data);
  auto* release = static_cast<BranchRelease*>(data);
  std::lock_guard lock(release->hub->release_mutex);
  if (release->hub->closed) return G_SOURCE_REMOVE;
  std::vector<guint> ssrcs = release->lingering;
  for (const Hub::RemoteBranch& branch : release->branches) ssrcs.push_back(branch.ssrc);
  if (!livekit_webrtc_clear_ssrcs(release->webrtc, ssrcs)) {
    // A demuxer stayed busy: tried again a little later, until the connection closes.
    auto* again = livekit_webrtc_handed(new BranchRelease{
        release->hub, GST_ELEMENT(gst_object_ref(release->webrtc)), GST_ELEMENT(gst_object_ref(release->pipeline)),
        release->context, std::move(release->branches), std::move(release->lingering)});
    GSource* later = g_timeout_source_new(50);
    g_source_set_callback(later, livekit_webrtc_release_branches, again, livekit_webrtc_dispose<BranchRelease>);
    g_source_attach(later, release->context);
    g_source_unref(later);
    return G_SOURCE_REMOVE;
  }
  for (Hub::RemoteBranch& branch : release->branches) {
    // A branch something may still push into stays (an unlinked pad would fail the stream).
    if (!livekit_webrtc_branch_unfed(branch.bin)) continue;
    // Stopped apart from the pipeline, and taken out of it only once stopped.
    gst_element_set_locked_state(branch.bin, TRUE);
    gst_element_set_state(branch.bin, GST_STATE_NULL);
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(branch.bin, &state, nullptr, 0);
    if (state != GST_STATE_NULL) {
      gst_element_set_locked_state(branch.bin, FALSE);
      continue;
    }
    if (GST_OBJECT_PARENT(branch.bin) == GST_OBJECT(release->pipeline))
      gst_bin_remove(GST_BIN(release->pipeline), branch.bin);
  }
  return G_SOURCE_REMOVE;
}

// Hands `branches` to the main loop to be let go of. Under no lock.
void livekit_webrtc_schedule_release(const HubRef& hub, GstElement* webrtc, std::vector<Hub::RemoteBranch> branches,
                                     std::vector<guint> lingering = {}) {
  if (branches.empty() && lingering.empty()) return;
  GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(webrtc));
  GMainContext* context = nullptr;
  {
    std::lock_guard lock(hub->mutex);
    if (hub->context != nullptr) context = g_main_context_ref(hub->context);
  }
  if (pipeline == nullptr || context == nullptr) {
    for (Hub::RemoteBranch& branch : branches) gst_object_unref(branch.bin);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    if (context != nullptr) g_main_context_unref(context);
    return;
  }
  auto* release = livekit_webrtc_handed(new BranchRelease{hub, GST_ELEMENT(gst_object_ref(webrtc)), pipeline, context,
                                                          std::move(branches), std::move(lingering)});
  g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, livekit_webrtc_release_branches, release,
                             livekit_webrtc_dispose<BranchRelease>);
  g_main_context_unref(context);
}

void livekit_webrtc_on_pad_added(GstElement* webrtc, GstPad* pad, gpointer data) {
  Received received(data);
  HubRef& hub = livekit_webrtc_hub(data);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(webrtc));
  if (pipeline == nullptr) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* structure = caps != nullptr ? gst_caps_get_structure(caps, 0) : nullptr;
  const char* media = structure != nullptr ? gst_structure_get_string(structure, "media") : nullptr;
  const char* encoding = structure != nullptr ? gst_structure_get_string(structure, "encoding-name") : nullptr;
  const bool opus = media != nullptr && encoding != nullptr && std::string_view(media) == "audio" &&
                    g_ascii_strcasecmp(encoding, "OPUS") == 0;
  guint ssrc = 0;
  if (structure != nullptr) gst_structure_get_uint(structure, "ssrc", &ssrc);
  if (caps != nullptr) gst_caps_unref(caps);
  const std::string mid = livekit_webrtc_pad_mid(pad);

  std::string description;
  if (opus) {
    description = "queue ! rtpopusdepay ! opusdec plc=true ! audioconvert ! audioresample ! "
                  "audio/x-raw,format=S16LE,layout=interleaved,channels=1,rate=" +
                  std::to_string(hub->output_sample_rate) + " ! appsink name=pcm sync=false";
  } else {
    description = "fakesink sync=false async=false";
  }
  GError* error = nullptr;
  GstElement* branch = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
  if (branch == nullptr) {
    gst_object_unref(pipeline);
    livekit_webrtc_report_error(hub, "Building the audio decoder failed: " + livekit_webrtc_error_text(error));
    return;
  }
  if (opus) {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(branch), "pcm");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = livekit_webrtc_on_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, livekit_webrtc_handed(new SinkContext{hub, mid}),
                               livekit_webrtc_dispose<SinkContext>);
    gst_object_unref(sink);
  }
  gst_bin_add(GST_BIN(pipeline), branch);
  gst_element_sync_state_with_parent(branch);
  GstPad* sinkpad = gst_element_get_static_pad(branch, "sink");
  const GstPadLinkReturn linked = gst_pad_link(pad, sinkpad);
  gst_object_unref(sinkpad);
  gst_object_unref(pipeline);
  if (linked != GST_PAD_LINK_OK) {
    livekit_webrtc_report_error(hub, "Linking a remote track failed.");
    return;
  }
  if (opus) {
    // A new SSRC on the section: the decoding of the one before it is let go of.
    std::vector<Hub::RemoteBranch> replaced;
    std::vector<guint> lingering;
    {
      std::lock_guard lock(hub->mutex);
      auto& branches = hub->branches[mid];
      auto& released = hub->released_ssrcs[mid];
      for (auto it = branches.begin(); it != branches.end();)
        if (it->ssrc != ssrc) {
          replaced.push_back(*it);
          released.insert(it->ssrc);
          it = branches.erase(it);
        } else {
          ++it;
        }
      branches.push_back({ssrc, GST_ELEMENT(gst_object_ref(branch))});
      released.erase(ssrc);
      lingering.assign(released.begin(), released.end());
    }
    livekit_webrtc_schedule_release(hub, webrtc, std::move(replaced), std::move(lingering));
    if (auto events = hub->listener()) events->on_remote_audio(mid);
  }
}

// The RED decoder (ahead of the jitter buffer) rebuilds a packet that never came from the next
// packet's redundant copy, but marks it redundant, and the RTP storage behind it keeps such packets
// for a ULPFEC decoder instead of passing them on; a LiveKit server sends RED without ULPFEC, so
// they would be lost all the same. Unmarked, they reach the jitter buffer in order, ahead of the
// packet that carried them; what stays lost reaches the Opus decoder as a gap and is concealed.
GstPadProbeReturn livekit_webrtc_unmark_recovered(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr || !GST_BUFFER_FLAG_IS_SET(buffer, GST_RTP_BUFFER_FLAG_REDUNDANT)) return GST_PAD_PROBE_OK;
  buffer = gst_buffer_make_writable(buffer);
  GST_BUFFER_FLAG_UNSET(buffer, GST_RTP_BUFFER_FLAG_REDUNDANT);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  return GST_PAD_PROBE_OK;
}

void livekit_webrtc_on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  Received received(data);
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr || g_strcmp0(GST_OBJECT_NAME(factory), "rtpreddec") != 0) return;
  if (GstPad* src = gst_element_get_static_pad(element, "src")) {
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, livekit_webrtc_unmark_recovered, nullptr, nullptr);
    gst_object_unref(src);
  }
}

gboolean livekit_webrtc_on_bus(GstBus*, GstMessage* message, gpointer data) {
  Received received(data);
  HubRef& hub = livekit_webrtc_hub(data);
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    livekit_webrtc_report_error(hub, "The WebRTC pipeline failed: " + livekit_webrtc_error_text(error));
  }
  return G_SOURCE_CONTINUE;
}

class GstAudioInput final : public AudioInput {
 public:
  GstAudioInput(GstElement* appsrc, int sample_rate) : appsrc_(appsrc), sample_rate_(sample_rate) {}
  ~GstAudioInput() override { detach(); }

  bool push(std::string_view pcm) override {
    std::lock_guard lock(mutex_);
    if (appsrc_ == nullptr) return false;
    const std::size_t samples = pcm.size() / 2;
    if (samples == 0) return true;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, samples * 2, nullptr);
    gst_buffer_fill(buffer, 0, pcm.data(), samples * 2);
    // Timestamps run on with the samples and start again at the clock's time after a pause.
    const GstClockTime now = running_time();
    if (next_pts_ == GST_CLOCK_TIME_NONE || next_pts_ + 200 * GST_MSECOND < now) next_pts_ = now;
    const GstClockTime duration = gst_util_uint64_scale(samples, GST_SECOND, static_cast<guint64>(sample_rate_));
    GST_BUFFER_PTS(buffer) = next_pts_;
    GST_BUFFER_DURATION(buffer) = duration;
    next_pts_ += duration;
    return gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer) == GST_FLOW_OK;
  }

  std::chrono::nanoseconds ahead() const override {
    std::lock_guard lock(mutex_);
    if (appsrc_ == nullptr || next_pts_ == GST_CLOCK_TIME_NONE) return std::chrono::nanoseconds(0);
    const GstClockTime now = running_time();
    return std::chrono::nanoseconds(next_pts_ > now ? next_pts_ - now : 0);
  }

  void detach() {
    std::lock_guard lock(mutex_);
    if (appsrc_ != nullptr) gst_object_unref(appsrc_);
    appsrc_ = nullptr;
  }

 private:
  // The pipeline's running time; zero before it runs. Under mutex_.
  GstClockTime running_time() const {
    GstClockTime now = 0;
    if (GstClock* clock = gst_element_get_clock(appsrc_)) {
      now = gst_clock_get_time(clock) - gst_element_get_base_time(appsrc_);
      gst_object_unref(clock);
    }
    return now;
  }

  mutable std::mutex mutex_;
  GstElement* appsrc_;
  int sample_rate_;
  GstClockTime next_pts_ = GST_CLOCK_TIME_NONE;
};

class GstEngine;

class GstPeer final : public PeerConnection {
 public:
  GstPeer(GMainContext* context, const std::string& name, const PeerOptions& options,
          std::shared_ptr<PeerEvents> events)
      : hub_(std::make_shared<Hub>()) {
    hub_->events = std::move(events);
    hub_->context = context;
    hub_->output_sample_rate = options.output_sample_rate;
    hub_->offerer = options.offerer;
    pipeline_ = gst_pipeline_new(name.c_str());
    webrtc_ = gst_element_factory_make("webrtcbin", "webrtc");
    if (pipeline_ == nullptr || webrtc_ == nullptr) {
      if (pipeline_ != nullptr) gst_object_unref(gst_object_ref_sink(pipeline_));
      if (webrtc_ != nullptr) gst_object_unref(gst_object_ref_sink(webrtc_));
      throw exceptions::ZavodizodRuntimeError("Creating the WebRTC pipeline failed.");
    }
    gst_object_ref_sink(pipeline_);
    live_pipelines().fetch_add(1);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    configure_ice(options);

    livekit_webrtc_connect(webrtc_, "on-negotiation-needed", livekit_webrtc_on_negotiation_needed, hub_);
    livekit_webrtc_connect(webrtc_, "on-ice-candidate", livekit_webrtc_on_ice_candidate, hub_);
    livekit_webrtc_connect(webrtc_, "notify::connection-state", livekit_webrtc_on_state, hub_);
    livekit_webrtc_connect(webrtc_, "notify::ice-connection-state", livekit_webrtc_on_state, hub_);
    livekit_webrtc_connect(webrtc_, "on-data-channel", livekit_webrtc_on_data_channel, hub_);
    livekit_webrtc_connect(webrtc_, "pad-added", livekit_webrtc_on_pad_added, hub_);
    livekit_webrtc_connect(pipeline_, "deep-element-added", livekit_webrtc_on_element_added, hub_);

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    bus_watch_ = gst_bus_create_watch(bus);
    gst_object_unref(bus);
    g_source_set_callback(bus_watch_, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(livekit_webrtc_on_bus)),
                          livekit_webrtc_hold(hub_), [](gpointer data) { livekit_webrtc_free_hub(data); });
    g_source_attach(bus_watch_, context);

    {
      std::lock_guard lock(hub_->mutex);
      hub_->channels_ready = options.data_channels.empty();
    }
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      close();
      throw exceptions::ZavodizodRuntimeError("Starting the WebRTC pipeline failed.");
    }
    // webrtcbin makes data channels only once started, and asks for a negotiation as it starts:
    // that first offer waits for the channels, so that it carries their section.
    if (options.data_channels.empty()) return;
    try {
      for (const DataChannelOptions& channel : options.data_channels) open_data_channel(channel.label, channel.ordered);
    } catch (...) {
      close();
      throw;
    }
    bool offer_now = false;
    {
      std::lock_guard lock(hub_->mutex);
      hub_->channels_ready = true;
      if (std::exchange(hub_->offer_needed_early, false) && hub_->offerer && !hub_->offer_pending) {
        hub_->offer_pending = true;
        offer_now = true;
      }
    }
    if (offer_now) livekit_webrtc_create(webrtc_, hub_, "offer");
  }

  ~GstPeer() override { close(); }

  void create_data_channel(std::string label, bool ordered) override {
    std::lock_guard lock(mutex_);
    if (pipeline_ == nullptr) return;
    open_data_channel(label, ordered);
  }

  // Under mutex_, or in the constructor.
  void open_data_channel(const std::string& label, bool ordered) {
    GstStructure* options = ordered ? gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr)
                                    : gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, FALSE,
                                                        "max-retransmits", G_TYPE_INT, 0, nullptr);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), options, &channel);
    gst_structure_free(options);
    if (channel == nullptr) throw exceptions::ZavodizodRuntimeError("Creating the data channel '" + label + "' failed.");
    livekit_webrtc_keep_channel(hub_, channel);
    gst_object_unref(channel);
  }

  std::shared_ptr<AudioInput> add_audio_input(std::string track_id, int sample_rate) override {
    std::lock_guard lock(mutex_);
    if (pipeline_ == nullptr) throw exceptions::ZavodizodRuntimeError("The WebRTC connection is closed.");
    const std::string description =
        "appsrc name=pcm is-live=true format=time caps=\"audio/x-raw,format=S16LE,layout=interleaved,channels=1,rate=" +
        std::to_string(sample_rate) +
        "\" ! clocksync ! queue ! audioconvert ! audioresample ! opusenc ! rtpopuspay pt=111 ! "
        "capsfilter caps=\"application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000\"";
    GError* error = nullptr;
    GstElement* branch = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
    if (branch == nullptr)
      throw exceptions::ZavodizodRuntimeError("Building the audio encoder failed: " + livekit_webrtc_error_text(error));
    GstElement* appsrc = gst_bin_get_by_name(GST_BIN(branch), "pcm");
    gst_bin_add(GST_BIN(pipeline_), branch);
    GstPad* sinkpad = gst_element_request_pad_simple(webrtc_, "sink_%u");
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sinkpad), "msid") != nullptr)
      g_object_set(sinkpad, "msid", track_id.c_str(), nullptr);
    {
      std::lock_guard hub_lock(hub_->mutex);
      hub_->track_ids.insert(track_id);
    }
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sinkpad, "transceiver", &transceiver, nullptr);
    if (transceiver != nullptr) {
      g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
      gst_object_unref(transceiver);
    }
    GstPad* srcpad = gst_element_get_static_pad(branch, "src");
    const GstPadLinkReturn linked = gst_pad_link(srcpad, sinkpad);
    gst_object_unref(srcpad);
    gst_object_unref(sinkpad);
    gst_element_sync_state_with_parent(branch);
    if (linked != GST_PAD_LINK_OK) {
      gst_object_unref(appsrc);
      throw exceptions::ZavodizodRuntimeError("Linking the audio encoder failed.");
    }
    auto input = std::make_shared<GstAudioInput>(appsrc, sample_rate);
    inputs_.push_back(input);
    return input;
  }

  void set_remote_description(std::string type, std::string sdp) override {
    std::lock_guard lock(mutex_);
    if (pipeline_ == nullptr) return;
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new_from_text(sdp.c_str(), &message);
    if (message == nullptr) {
      livekit_webrtc_report_error(hub_, "The remote session description is not valid SDP.");
      return;
    }
    {
      std::lock_guard hub_lock(hub_->mutex);
      hub_->remote_mids = livekit_webrtc_mids(message);
    }
    const bool offer = type == "offer";
    if (offer) {
      std::set<std::string> idle = livekit_webrtc_receive_idle(message);
      std::lock_guard hub_lock(hub_->mutex);
      hub_->idle_mids = std::move(idle);
    }
    if (offer) prepare_audio_receivers(message);
    if (offer) restart_ice_if_asked(message);
    GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(
        offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message);
    auto* context = livekit_webrtc_handed(new PromiseContext{hub_, GST_ELEMENT(gst_object_ref(webrtc_)), "answer", {}});
    GstPromise* promise = gst_promise_new_with_change_func(
        offer ? livekit_webrtc_on_remote_offer_set : livekit_webrtc_on_remote_answer_set, context,
        livekit_webrtc_dispose<PromiseContext>);
    g_signal_emit_by_name(webrtc_, "set-remote-description", description, promise);
    gst_webrtc_session_description_free(description);
  }

  void add_remote_candidate(std::string candidate_init) override {
    std::lock_guard lock(mutex_);
    if (pipeline_ == nullptr) return;
    boost::system::error_code ec;
    json::value value = json::parse(candidate_init, ec);
    const json::object* init = value.if_object();
    if (ec || init == nullptr) return;
    const json::value* candidate = init->if_contains("candidate");
    if (candidate == nullptr || !candidate->is_string() || candidate->as_string().empty()) return;
    guint mline = 0;
    if (const json::value* index = init->if_contains("sdpMLineIndex"); index != nullptr && index->is_number()) {
      mline = static_cast<guint>(index->to_number<std::int64_t>());
    } else if (const json::value* mid = init->if_contains("sdpMid"); mid != nullptr && mid->is_string()) {
      std::lock_guard hub_lock(hub_->mutex);
      for (guint i = 0; i < hub_->remote_mids.size(); ++i)
        if (hub_->remote_mids[i] == mid->as_string()) mline = i;
    }
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate->as_string().c_str());
  }

  bool send_data(std::string_view label, std::string_view bytes) override {
    GstWebRTCDataChannel* channel = nullptr;
    {
      std::lock_guard lock(hub_->mutex);
      auto it = hub_->channels.find(std::string(label));
      if (it == hub_->channels.end()) return false;
      GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
      g_object_get(it->second, "ready-state", &state, nullptr);
      // Held until the channel opens (its "on-open" takes them under the same lock).
      if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING) {
        hub_->pending_data[std::string(label)].emplace_back(bytes);
        return true;
      }
      if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return false;
      channel = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(it->second));
    }
    const bool sent = livekit_webrtc_send(channel, bytes);
    gst_object_unref(channel);
    return sent;
  }

  void release_remote_audio(std::string mid) override {
    GstElement* webrtc = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (pipeline_ == nullptr) return;
      webrtc = GST_ELEMENT(gst_object_ref(webrtc_));
    }
    std::vector<Hub::RemoteBranch> branches;
    {
      std::lock_guard lock(hub_->mutex);
      if (auto it = hub_->branches.find(mid); it != hub_->branches.end()) {
        branches = std::move(it->second);
        hub_->branches.erase(it);
      }
      for (const Hub::RemoteBranch& branch : branches) hub_->released_ssrcs[mid].insert(branch.ssrc);
    }
    livekit_webrtc_schedule_release(hub_, webrtc, std::move(branches));
    gst_object_unref(webrtc);
  }

  void close() override {
    GstElement* pipeline = nullptr;
    GSource* watch = nullptr;
    std::vector<std::shared_ptr<GstAudioInput>> inputs;
    {
      std::lock_guard lock(mutex_);
      pipeline = pipeline_;
      watch = bus_watch_;
      pipeline_ = nullptr;
      bus_watch_ = nullptr;
      inputs.swap(inputs_);
    }
    if (pipeline == nullptr) return;
    {
      std::lock_guard lock(hub_->release_mutex);
      hub_->closed = true;
    }
    {
      std::lock_guard lock(hub_->mutex);
      hub_->events.reset();
    }
    for (auto& input : inputs) input->detach();
    if (watch != nullptr) {
      g_source_destroy(watch);
      g_source_unref(watch);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    std::map<std::string, GstWebRTCDataChannel*> channels;
    {
      std::lock_guard lock(hub_->mutex);
      channels.swap(hub_->channels);
    }
    for (auto& [label, channel] : channels) gst_object_unref(channel);
    std::map<std::string, std::vector<Hub::RemoteBranch>> branches;
    {
      std::lock_guard lock(hub_->mutex);
      branches.swap(hub_->branches);
      hub_->context = nullptr;
    }
    for (auto& [mid, list] : branches)
      for (Hub::RemoteBranch& branch : list) gst_object_unref(branch.bin);
    webrtc_ = nullptr;
    gst_object_unref(pipeline);
    live_pipelines().fetch_sub(1);
  }

  static std::atomic<int>& live_pipelines() {
    static std::atomic<int> count{0};
    return count;
  }

 private:
  // A LiveKit server forwards the track of an agent that published with RED (as LiveKit's SDKs do by
  // default) as "m=audio ... 63 111", RED first: left to itself webrtcbin answers RED alone and finds
  // no decoder for the Opus it carries. Each new audio section of an offer that carries Opus gets a
  // receive-only transceiver that prefers Opus, with RED as its redundancy: the answer accepts Opus
  // first and RED second, as browsers answer, and RED is unwrapped should the server send it. Under
  // mutex_.
  void prepare_audio_receivers(const GstSDPMessage* sdp) {
    std::set<std::string> known_mids;
    int unassociated = 0;  // added for an offer webrtcbin has not applied yet
    GArray* transceivers = nullptr;
    g_signal_emit_by_name(webrtc_, "get-transceivers", &transceivers);
    if (transceivers != nullptr) {
      for (guint i = 0; i < transceivers->len; ++i) {
        GstWebRTCRTPTransceiver* transceiver = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
        gchar* mid = nullptr;
        g_object_get(transceiver, "mid", &mid, nullptr);
        if (mid != nullptr) known_mids.insert(mid);
        else if (receivers_.contains(transceiver)) ++unassociated;
        g_free(mid);
      }
      g_array_unref(transceivers);
    }
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
      const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
      if (g_strcmp0(gst_sdp_media_get_media(media), "audio") != 0) continue;
      // A rejected section (port 0 and not bundled) needs none.
      if (gst_sdp_media_get_port(media) == 0 && gst_sdp_media_get_attribute_val(media, "bundle-only") == nullptr)
        continue;
      const char* mid = gst_sdp_media_get_attribute_val(media, "mid");
      if (mid != nullptr && known_mids.contains(mid)) continue;
      if (unassociated > 0) {
        --unassociated;
        continue;
      }
      const int opus = livekit_webrtc_payload(media, "opus");
      if (opus < 0) continue;
      GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                          G_TYPE_STRING, "OPUS", "clock-rate", G_TYPE_INT, 48000, "payload",
                                          G_TYPE_INT, opus, nullptr);
      GstWebRTCRTPTransceiver* transceiver = nullptr;
      g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                            &transceiver);
      gst_caps_unref(caps);
      if (transceiver == nullptr) continue;
      g_object_set(transceiver, "fec-type", GST_WEBRTC_FEC_TYPE_ULP_RED, nullptr);
      receivers_.insert(transceiver);
      gst_object_unref(transceiver);
    }
  }

  // An offer with new ICE credentials restarts ICE (RFC 8839): the remote candidates and checks
  // go, and the answer carries new local credentials (then the local candidates are sent again).
  void restart_ice_if_asked(const GstSDPMessage* offer) {
    const std::string ufrag = livekit_webrtc_ice_ufrag(offer);
    NiceAgent* agent = nullptr;
    {
      std::lock_guard lock(hub_->mutex);
      const bool restart = !hub_->remote_ufrag.empty() && !ufrag.empty() && ufrag != hub_->remote_ufrag;
      if (!ufrag.empty()) hub_->remote_ufrag = ufrag;
      if (!restart || hub_->agent == nullptr) return;
      hub_->restart_ufrag = livekit_webrtc_ice_chars(16);
      hub_->restart_pwd = livekit_webrtc_ice_chars(32);
      if (hub_->restart_ufrag.empty() || hub_->restart_pwd.empty()) {
        hub_->restart_ufrag.clear();
        hub_->restart_pwd.clear();
      } else {
        agent = hub_->agent;
      }
    }
    if (agent == nullptr) {
      livekit_webrtc_report_error(hub_, "No random ICE credentials for the ICE restart: the random source failed.");
      return;
    }
    nice_agent_restart(agent);
  }

  void configure_ice(const PeerOptions& options) {
    bool stun_set = false;
    for (const IceServer& server : options.ice_servers) {
      for (const std::string& url : server.urls) {
        const std::string uri = livekit_webrtc_ice_uri(url, server);
        if (uri.rfind("stun", 0) == 0) {
          if (!stun_set) g_object_set(webrtc_, "stun-server", uri.c_str(), nullptr);
          stun_set = true;
        } else if (!uri.empty()) {
          gboolean added = FALSE;
          g_signal_emit_by_name(webrtc_, "add-turn-server", uri.c_str(), &added);
        }
      }
    }
    // No UPnP port mapping (it would multicast on the local network), and candidates only on the
    // addresses asked for.
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (ice == nullptr) return;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
      NiceAgent* agent = nullptr;
      g_object_get(ice, "agent", &agent, nullptr);
      if (agent != nullptr) {
        g_object_set(agent, "upnp", FALSE, nullptr);
        // Keep-alives as connectivity checks: a path that stops answering them fails the connection
        // (else a dead media path would stay "connected" for as long as signalling lasts).
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "keepalive-conncheck") != nullptr)
          g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
        for (const std::string& address : options.local_addresses) {
          NiceAddress nice_address;
          nice_address_init(&nice_address);
          if (nice_address_set_from_string(&nice_address, address.c_str()))
            nice_agent_add_local_address(agent, &nice_address);
        }
        {
          std::lock_guard lock(hub_->mutex);
          hub_->agent = agent;
        }
        g_object_unref(agent);
      }
    }
    gst_object_unref(ice);
  }

  std::mutex mutex_;
  HubRef hub_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GSource* bus_watch_ = nullptr;
  std::vector<std::shared_ptr<GstAudioInput>> inputs_;
  // The receive-only transceivers added for remote offers (compared only, never dereferenced).
  std::set<const void*> receivers_;
};

class GstEngine final : public WebRtcEngine {
 public:
  GstEngine() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    ++g_engine_threads;
    thread_ = std::thread([context = context_, loop = loop_] {
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
  }
  ~GstEngine() override { shutdown(); }

  std::shared_ptr<PeerConnection> create_peer(std::string name, PeerOptions options,
                                              std::shared_ptr<PeerEvents> events) override {
    std::lock_guard lock(mutex_);
    if (down_) throw exceptions::ZavodizodRuntimeError("The WebRTC engine is shut down.");
    auto peer = std::make_shared<GstPeer>(context_, name, options, std::move(events));
    peers_.push_back(peer);
    return peer;
  }

  void shutdown() override {
    std::vector<std::weak_ptr<GstPeer>> peers;
    {
      std::lock_guard lock(mutex_);
      if (down_) return;
      down_ = true;
      peers.swap(peers_);
    }
    for (auto& weak : peers)
      if (auto peer = weak.lock()) peer->close();
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    // Sources still attached (none should be) go with the context.
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    --g_engine_threads;
  }

 private:
  std::mutex mutex_;
  bool down_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::vector<std::weak_ptr<GstPeer>> peers_;
};

}  // namespace

void WebRtcEngine::check_available() { livekit_webrtc_init(); }

std::shared_ptr<WebRtcEngine> WebRtcEngine::create() {
  livekit_webrtc_init();
  return std::make_shared<GstEngine>();
}

bool has_usable_local_address(const std::vector<std::string>& wanted) {
  GList* ips = nice_interfaces_get_local_ips(wanted.empty() ? FALSE : TRUE);
  bool found = false;
  for (GList* item = ips; item != nullptr && !found; item = item->next) {
    if (wanted.empty()) {
      found = true;
      break;
    }
    NiceAddress local;
    nice_address_init(&local);
    if (!nice_address_set_from_string(&local, static_cast<const char*>(item->data))) continue;
    for (const std::string& address : wanted) {
      NiceAddress given;
      nice_address_init(&given);
      if (nice_address_set_from_string(&given, address.c_str()) && nice_address_equal_no_port(&local, &given))
        found = true;
    }
  }
  g_list_free_full(ips, g_free);
  return found;
}

int running_engine_threads() noexcept { return g_engine_threads.load(); }

int live_pipelines() noexcept { return GstPeer::live_pipelines().load(); }

}  // namespace qorv_zavodizod::realtime_session::livekit::transport
