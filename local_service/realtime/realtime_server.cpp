/*
 * Serves the realtime endpoint: it accepts TLS websocket connections on loopback, checks a
 * temporary key, and sends each incoming JPEG frame back, changed by the effects engine or only
 * checked. Each connection runs its handlers on its own strand and, once its key is claimed, hands
 * contexts and frames to a worker thread through a mutex-guarded Work with one slot for each. The
 * worker posts results back to the strand, which queues them for writing one at a time. A
 * one-second timer bills generation through the store and notices ended sessions. The server must
 * be bound before it is started, and stopping joins the io threads before the workers.
 */
#include "realtime/realtime_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "common/crypto.hpp"

#include <turbojpeg.h>

#ifdef MIRELVANTA_REALTIME_ENGINE
#include "engine/engine.hpp"
#endif

namespace mirelvanta::local_service::realtime {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

void log_line(const std::string& text) {
  // Never a key: only session ids, codes and counts reach the log.
  std::cerr << "[realtime] " << text << '\n';
}

// The code reaches the client unchanged, and frame_done() also picks the close code by it, so
// renaming a code here can change how a connection ends.
struct Failure {
  std::string code;
  std::string message;
};

// A frame without effects: only checked (a JPEG within the limits) and sent back unchanged.
class CheckedPassThrough {
 public:
  explicit CheckedPassThrough(const Limits& limits) : limits_(limits) {}
  ~CheckedPassThrough() {
    if (handle_) tjDestroy(handle_);
  }
  // The handle is owned by one object; a copy would make both destructors destroy it.
  CheckedPassThrough(const CheckedPassThrough&) = delete;
  CheckedPassThrough& operator=(const CheckedPassThrough&) = delete;

  // Reads only the JPEG header, so no pixels are decoded and damage further into the picture is
  // not noticed. The limits are inclusive: a frame of exactly the maximum size or of 16x16 passes,
  // while 16x15 is too small. The flag in the result is false because the bytes never change here.
  std::expected<std::pair<std::string, bool>, Failure> process(const std::string& jpeg) {
    if (!handle_) handle_ = tjInitDecompress();
    if (!handle_) return std::unexpected(Failure{"internal", "cannot start the JPEG decoder"});
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle_, reinterpret_cast<const unsigned char*>(jpeg.data()),
                            static_cast<unsigned long>(jpeg.size()), &width, &height, &subsampling, &colorspace) != 0) {
      return std::unexpected(Failure{"invalid_image", "the frame is not a JPEG picture"});
    }
    if (width > limits_.max_frame_width || height > limits_.max_frame_height) {
      return std::unexpected(Failure{"image_too_large", "the frame is larger than the limit"});
    }
    if (width < 16 || height < 16) return std::unexpected(Failure{"image_too_small", "the frame is too small"});
    return std::pair{jpeg, false};
  }

 private:
  Limits limits_;
  tjhandle handle_ = nullptr;
};

// The effects of one connection: the engine where the build has it (and pass-through is not asked
// for), otherwise checked pass-through.
class Effects {
 public:
  Effects(const Limits& limits, bool pass_through) : limits_(limits), pass_through_(pass_through), checked_(limits) {}

  // Pass-through accepts any context without looking at it, so the client still reaches the
  // generating state. Otherwise the engine is created here on first use, and a failure to load it
  // is reported as a refused context, which does not close the connection.
  std::expected<void, Failure> set_context(const std::string& prompt, const std::string& reference) {
    if (pass_through_) return {};
#ifdef MIRELVANTA_REALTIME_ENGINE
    if (auto e = ensure(); !e) return e;
    auto done = engine_->set_context(prompt, std::span(reinterpret_cast<const std::uint8_t*>(reference.data()),
                                                       reference.size()));
    if (!done) return std::unexpected(Failure{std::string(engine::to_string(done.error().code)), done.error().message});
    return {};
#else
    (void)prompt;
    (void)reference;
    return std::unexpected(Failure{"effects_unavailable", "this build of the service has no effects engine"});
#endif
  }

  // The processed frame, and whether the effect changed it.
  std::expected<std::pair<std::string, bool>, Failure> process(const std::string& jpeg) {
#ifdef MIRELVANTA_REALTIME_ENGINE
    // A frame may come before any context, so the engine may have to be created here too. Unlike
    // in set_context(), a failure on this path ends the connection, in frame_done().
    if (!pass_through_) {
      if (auto e = ensure(); !e) return std::unexpected(e.error());
      auto frame = engine_->process(std::span(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()));
      if (!frame) {
        return std::unexpected(Failure{std::string(engine::to_string(frame.error().code)), frame.error().message});
      }
      return std::pair{std::string(frame->jpeg.begin(), frame->jpeg.end()), frame->applied};
    }
#endif
    return checked_.process(jpeg);
  }

#ifdef MIRELVANTA_REALTIME_ENGINE
  // One set of models is shared by all connections. The mutex is held through the load, so
  // connections that need the models at the same moment wait for a single load. A failed load is
  // not remembered: the next caller tries again.
  static std::expected<std::shared_ptr<const engine::Models>, Failure> models() {
    static std::mutex mutex;
    static std::shared_ptr<const engine::Models> loaded;
    std::lock_guard lock(mutex);
    if (!loaded) {
      auto m = engine::Models::load_default();
      if (!m) return std::unexpected(Failure{"model_unavailable", m.error().message});
      loaded = *m;
    }
    return loaded;
  }
#endif

 private:
#ifdef MIRELVANTA_REALTIME_ENGINE
  // Cheap to call before each use, since an existing engine returns at once. After a failure
  // engine_ stays empty, so the next context or frame tries again.
  std::expected<void, Failure> ensure() {
    if (engine_) return {};
    auto m = models();
    if (!m) return std::unexpected(m.error());
    engine::Options options;
    options.limits.max_frame_width = limits_.max_frame_width;
    options.limits.max_frame_height = limits_.max_frame_height;
    options.limits.max_frame_bytes = limits_.max_frame_bytes;
    options.limits.max_reference_bytes = limits_.max_reference_bytes;
    engine_.emplace(*m, options);
    return {};
  }
  std::optional<engine::Engine> engine_;
#endif
  Limits limits_;
  bool pass_through_;
  CheckedPassThrough checked_;
};

// The reference is kept as the client's URL; the worker resolves it to a file, which keeps disk
// access off the io threads.
struct Context {
  std::string prompt;
  std::string reference_url;
};

// What one connection's worker thread takes: the newest context and the newest frame. A frame that
// arrives while another waits replaces it.
struct Work {
  // Guards all the fields below. The connection fills the slots on its strand and the worker
  // empties them on its own thread.
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<Context> context;
  std::optional<std::string> frame;
  // Set by finish(), by the server's stop() or at the start of a worker, and never cleared. It
  // wins over waiting work, which is then discarded.
  bool stop = false;
  bool done = false;  // the worker is leaving; its thread can be joined at once
};

// A connection's worker thread and what it takes.
struct Worker {
  // Must be joined before this is destroyed, because destroying a joinable std::thread terminates
  // the process. start_worker() and stop() do the joining.
  std::thread thread;
  std::shared_ptr<Work> work;
};

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_reference(const std::string& url, const ServerOptions& options) {
  return reference_file(url, options.service_origin, options.demos_dir, options.uploads_dir);
}

struct RealtimeServer::Impl {
  ServerOptions options;
  store::Store& store;
  // Raised in accept() just before a Connection is made and lowered in its destructor, so it also
  // counts connections that are still in their handshake or closing.
  std::atomic<int> connections{0};
  std::atomic<bool> stopping{false};
  int port = 0;

  // Worker threads outlive their connection by at most one frame. They hold their connection's
  // executor, so stop() joins every one before the io_context can go; the threads of connections that
  // are gone are joined as new ones start.
  std::mutex workers_mutex;
  std::vector<Worker> workers;

  // Declared last so that they go first: connections left in the io_context refer to the above.
  ssl::context tls{ssl::context::tls_server};
  // Destroying the io_context drops its pending handlers and with them the connections they hold,
  // whose streams use tls and whose destructors touch the connection count. The acceptor is built
  // on the io_context and so has to follow it.
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;

  Impl(ServerOptions o, store::Store& s) : options(std::move(o)), store(s) {}
  void accept();
};

namespace {

// Every handler and timer runs on the socket's strand, so the members need no lock; only the
// contents of Work are shared with the worker. Pending operations hold a shared_ptr to the
// connection, which therefore lives until the last of them completes. The stages run in order:
// handshake, upgrade, accepted, then the read loop.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, RealtimeServer::Impl& server)
      : server_(server),
        ws_(std::move(socket), server.tls),
        auth_timer_(ws_.get_executor()),
        bill_timer_(ws_.get_executor()) {}

  ~Connection() { --server_.connections; }

  // The accept handler does not run on this connection's strand, so the first step moves onto it.
  // It uses shared_from_this(), so it cannot be called from the constructor.
  void run() {
    net::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->handshake(); });
  }

 private:
  const Limits& limits() const { return server_.options.limits; }

  void handshake() {
    // Set once for both the TLS handshake and the reading of the upgrade request: together they
    // have 30 seconds.
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
    ws_.next_layer().async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->finish();
      http::async_read(self->ws_.next_layer(), self->buffer_, self->request_,
                       [self](beast::error_code ec2, std::size_t) { self->upgrade(ec2); });
    });
  }

  void upgrade(beast::error_code ec) {
    if (ec) return finish();
    // The websocket layer's own timeouts take over from here; the stream's deadline would
    // otherwise cut off a healthy connection.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    std::string offered(request_[http::field::sec_websocket_protocol]);
    // The token must stand alone between commas, spaces or the ends of the header: "other,
    // mirelvanta-realtime.v1" matches, "mirelvanta-realtime.v10" does not. A client without it is
    // still upgraded, so that accepted() can tell it why it is refused.
    static const std::regex kToken(R"((^|[ ,])mirelvanta-realtime\.v1($|[ ,]))");
    versioned_ = std::regex_search(offered, kToken);
    if (versioned_) {
      ws_.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, kSubprotocol); }));
    }
    // Whether a message is text or binary is not known in advance, so the stream allows the larger
    // of the two limits; on_message() then holds control messages to their own.
    ws_.read_message_max(std::max(limits().max_frame_bytes, limits().max_control_bytes));
    ws_.async_accept(request_, [self = shared_from_this()](beast::error_code ec2) { self->accepted(ec2); });
  }

  void accepted(beast::error_code ec) {
    if (ec) return finish();
    // From here on fail() can send its reason as a message; before this it can only drop the
    // connection.
    open_ = true;
    // The count includes this connection: with a limit of 2, the third one sees 3 and is refused.
    if (server_.connections > limits().max_connections) {
      return fail(kCloseTryLater, "too_many_connections", "the endpoint has too many connections; try again later");
    }
    if (!versioned_) {
      return fail(kCloseMalformed, "unsupported_protocol",
                  std::string("the connection must ask for the subprotocol ") + kSubprotocol);
    }
    auth_timer_.expires_after(limits().auth_timeout);
    auth_timer_.async_wait([self = shared_from_this()](beast::error_code ec2) {
      // Cancelling a timer cannot recall a handler that is already queued, so the flags are
      // checked as well as the error.
      if (ec2 || self->authenticated_ || self->closing_) return;
      self->fail(kCloseAuthTimeout, "auth_timeout", "the temporary key did not come in time");
    });
    read();
  }

  // Only one read runs at a time. The buffer can be reused because on_message() has copied the
  // previous message out of it.
  void read() {
    buffer_.clear();
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_message(ec); });
  }

  void on_message(beast::error_code ec) {
    if (ec) {
      // A message over the limit: Beast has already closed with 1009.
      if (ec == websocket::error::message_too_big) log_line("closed: message too big");
      return finish();
    }
    // The failure has already been decided, so whatever still arrives is read and discarded.
    if (closing_) return read();
    std::string data = beast::buffers_to_string(buffer_.data());
    if (ws_.got_text()) {
      if (data.size() > limits().max_control_bytes) {
        return fail(kCloseTooBig, "message_too_big", "a control message is larger than the limit");
      }
      on_control(data);
    } else {
      on_frame(std::move(data));
    }
    // If the message led to a refusal, no new read is started; the close is already on its way.
    if (!closing_) read();
  }

  // A start is accepted only after the key, and a refused key sets closing_, which stops
  // on_message() before it gets here. So work_ is set whenever a StartMessage arrives.
  void on_control(const std::string& text) {
    auto message = parse_control(text, authenticated_);
    if (!message) return fail(message.error().close_code, message.error().code, message.error().message);
    if (auto* auth = std::get_if<AuthMessage>(&*message)) return authenticate(auth->api_key);
    auto& start = std::get<StartMessage>(*message);
    std::lock_guard lock(work_->mutex);
    // Replaces a start the worker has not taken yet. Of two sent in quick succession the first may
    // never be prepared, and then gets no answer.
    work_->context = Context{std::move(start.prompt), std::move(start.reference_url)};
    work_->wake.notify_one();
  }

  void authenticate(const std::string& key) {
    // Set before the key is checked: it records that the auth message came, so the timeout no
    // longer applies. A bad key ends the connection in any case.
    authenticated_ = true;
    auth_timer_.cancel();
    if (key.empty() || key.size() > 512) return fail(kCloseBadKey, "invalid_key", "that is not a valid temporary key");
    session_uid_ = "rt_" + random_token(18);
    // The store is given the SHA-256 of the key, not the key itself, and binds the claim to the
    // new session uid.
    auto claimed = server_.store.claim_realtime_key(sha256_hex(key), session_uid_, store::now_ms());
    if (!claimed) {
      switch (claimed.error()) {
        case store::ClaimRefusal::unknown_key:
          return fail(kCloseBadKey, "invalid_key", "that is not a valid temporary key");
        case store::ClaimRefusal::key_used:
          return fail(kCloseKeyUsedOrExpired, "key_used", "this temporary key has been used already");
        case store::ClaimRefusal::session_over:
          return fail(kCloseKeyUsedOrExpired, "key_expired", "the session of this temporary key is over");
        case store::ClaimRefusal::storage:
          return fail(kCloseInternal, "internal_error", "the service could not check the key");
      }
    }
    // Stays empty until a claim succeeds; bill() and finish() take an empty id to mean that there
    // is nothing to charge or end.
    session_id_ = claimed->id;
    log_line("session " + session_id_ + " connected as " + session_uid_);
    // Has to happen before this handler returns, because the next message may be a frame or a
    // start and both use work_.
    start_worker();
    // Two frames in flight match what the connection can hold: one being processed and one waiting
    // in Work. A third replaces the waiting one.
    Json ready{{"type", "ready"},
               {"sessionID", session_uid_},
               {"effects", RealtimeServer::effects_available() && !server_.options.pass_through},
               {"limits",
                {{"maxFrameBytes", limits().max_frame_bytes},
                 {"maxFrameWidth", limits().max_frame_width},
                 {"maxFrameHeight", limits().max_frame_height},
                 {"maxFps", limits().max_fps},
                 {"maxControlBytes", limits().max_control_bytes},
                 {"maxInFlight", 2}}}};
    send_text(ready.dump());
    // Starts now, not at the first context, because bill() also watches for a session that ends
    // before anything is generated.
    schedule_billing();
  }

  void on_frame(std::string jpeg) {
    if (!authenticated_) return fail(kCloseBadKey, "invalid_key", "the first message must carry the temporary key");
    // The frame rate limit: frames over it in the current second are dropped, not queued.
    auto now = Clock::now();
    // A window opens with the first frame that comes a second or more after the last window
    // opened. With a limit of 30, frames 1 to 30 of a window go on and the 31st is answered as
    // dropped.
    if (now - window_start_ >= std::chrono::seconds(1)) {
      window_start_ = now;
      window_frames_ = 0;
    }
    if (++window_frames_ > limits().max_fps) return send_dropped();
    bool replaced = false;
    {
      std::lock_guard lock(work_->mutex);
      // The notice stands for the older frame, which the worker will now never see; the new one
      // takes its slot. It is sent after the lock is released, as queueing does not touch Work.
      replaced = work_->frame.has_value();
      work_->frame = std::move(jpeg);
      work_->wake.notify_one();
    }
    if (replaced) send_dropped();
  }

  void send_dropped() { send_text(R"({"type":"dropped"})"); }

  void start_worker() {
    work_ = std::make_shared<Work>();
    // Lock order is workers_mutex first, then a Work's mutex, the same as in stop(); taking them
    // the other way round could deadlock.
    std::lock_guard lock(server_.workers_mutex);
    // stop() has told the workers it knew of already: this one is told here.
    if (server_.stopping) work_->stop = true;
    // Joins the workers that have finished. Setting done is a thread's last step, so the join is
    // short. The inner scope releases the lock before the entry, and perhaps the mutex with it, is
    // destroyed.
    std::erase_if(server_.workers, [](Worker& w) {
      {
        std::lock_guard done_lock(w.work->mutex);
        if (!w.work->done) return false;
      }
      w.thread.join();
      return true;
    });
    // The thread gets its own copies of the options and the session id and only a weak pointer to
    // the connection, so a slow frame does not keep a closed connection alive.
    server_.workers.push_back(Worker{std::thread([work = work_, weak = weak_from_this(), executor = ws_.get_executor(),
                                                  options = server_.options, session = session_id_] {
                                       worker(*work, weak, executor, options, session);
                                       std::lock_guard done_lock(work->mutex);
                                       work->done = true;
                                     }),
                                     work_});
  }

  using Executor = decltype(std::declval<WsStream&>().get_executor());

  // Runs on the worker thread, and being static cannot touch the connection by accident; results
  // go back through post(). The Effects object lives and dies here, so its engine and decoder are
  // used by one thread only.
  static void worker(Work& work, std::weak_ptr<Connection> weak, Executor executor, const ServerOptions& options,
                     const std::string& session) {
    Effects effects(options.limits, options.pass_through);
    // When each context took effect on the frames: its preparation, then the first frame the
    // effect changed and how many went out unchanged before it.
    std::optional<Clock::time_point> context_at;
    int unchanged_since_context = 0;
    auto since = [](Clock::time_point t) {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count()) + " ms";
    };
    auto post = [&](auto fn) {
      // The weak pointer is locked on the strand, not on this thread, so the callback may use the
      // connection's members freely. If the connection is gone, the result is dropped.
      net::post(executor, [weak, fn = std::move(fn)]() mutable {
        if (auto self = weak.lock()) fn(*self);
      });
    };
    while (true) {
      std::optional<Context> context;
      std::optional<std::string> frame;
      {
        std::unique_lock lock(work.mutex);
        // The predicate also covers work stored before the wait began, when the notification would
        // have found nobody waiting.
        work.wake.wait(lock, [&] { return work.stop || work.context || work.frame; });
        if (work.stop) return;
        // Takes both slots and leaves them empty, then lets go of the lock, so the connection can
        // store the next frame while this one is processed.
        context.swap(work.context);
        frame.swap(work.frame);
      }
      // The context goes first: when both are waiting, the frame is already processed with the new
      // context.
      if (context) {
        const auto started = Clock::now();
        auto applied = apply_context(effects, *context, options);
        log_line("session " + session + ": context " + (applied ? "ready" : "refused") + " in " + since(started));
        // A refused context leaves the measurement of the previous one running.
        if (applied) {
          context_at = started;
          unchanged_since_context = 0;
        }
        post([applied, context = *context](Connection& c) { c.context_done(applied, context); });
      }
      if (frame) {
        auto processed = effects.process(*frame);
        if (context_at && processed) {
          if (processed->second) {
            log_line("session " + session + ": first changed frame " + since(*context_at) + " after the context, " +
                     std::to_string(unchanged_since_context) + " unchanged before it");
            // Ends the measurement, so there is one such line per applied context. If three frames
            // came back unchanged before the first changed one, it reports 3.
            context_at.reset();
          } else {
            ++unchanged_since_context;
          }
        }
        post([processed = std::move(processed)](Connection& c) mutable { c.frame_done(std::move(processed)); });
      }
    }
  }

  // Failures here are answered with an error message and leave the connection open, and the
  // effects are not touched until the whole file has been read.
  static std::expected<void, Failure> apply_context(Effects& effects, const Context& context,
                                                    const ServerOptions& options) {
    auto file = resolve_reference(context.reference_url, options);
    if (!file) return std::unexpected(Failure{"invalid_reference", file.error()});
    std::error_code ec;
    // A missing file already fails here; the next check also turns away anything that has a size
    // but is not a regular file.
    auto size = std::filesystem::file_size(*file, ec);
    if (ec || !std::filesystem::is_regular_file(*file, ec)) {
      return std::unexpected(Failure{"invalid_reference", "the reference picture does not exist"});
    }
    // Must come before the read, since the buffer is allocated at the full file size.
    if (size > options.limits.max_reference_bytes) {
      return std::unexpected(Failure{"invalid_reference", "the reference picture is larger than the limit"});
    }
    std::ifstream in(*file, std::ios::binary);
    std::string bytes(size, '\0');
    // A short read counts as a failure, for instance when the file shrank after its size was
    // taken.
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) {
      return std::unexpected(Failure{"invalid_reference", "the reference picture cannot be read"});
    }
    return effects.set_context(context.prompt, bytes);
  }

  void context_done(const std::expected<void, Failure>& applied, const Context& context) {
    // The worker may finish after the connection began to close; its result is then of no use.
    if (closing_) return;
    if (!applied) {
      // The previous context stays in force; the client may send another start.
      send_text(Json{{"type", "error"}, {"code", applied.error().code}, {"message", applied.error().message}}.dump());
      return;
    }
    // Set by the first context that is applied and never reset, so later contexts do not restart
    // the billed time and a refused first one does not start it.
    if (!generating_since_) generating_since_ = Clock::now();
    send_text(Json{{"type", "state"}, {"state", "generating"}, {"context", {{"prompt", context.prompt},
                                                                           {"referencePath", context.reference_url}}}}
                  .dump());
  }

  // Unlike a refused context, a frame that fails ends the connection: as an internal error when
  // the decoder or the models could not start, otherwise as malformed input.
  void frame_done(std::expected<std::pair<std::string, bool>, Failure> processed) {
    if (closing_) return;
    if (!processed) {
      const auto& f = processed.error();
      if (f.code == "internal" || f.code == "model_unavailable") return fail(kCloseInternal, f.code, f.message);
      return fail(kCloseMalformed, f.code, f.message);
    }
    send_binary(std::move(processed->first));
  }

  // Live generation is billed each second, as the total so far (the store charges only new seconds).
  void schedule_billing() {
    // The timer is set again only after bill() has run, so the rounds drift a little past one
    // second. Nothing is lost by that, as each report is the total since generation began.
    bill_timer_.expires_after(std::chrono::seconds(1));
    bill_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closing_) return;
      self->bill();
      if (!self->closing_) self->schedule_billing();
    });
  }

  // Also notices, within a second, a session stopped through the API while nothing is generated.
  void bill() {
    if (session_id_.empty()) return;
    if (generating_since_) {
      // Whole seconds, rounded down: after 2.9 seconds the total reported is 2, and the rest shows
      // up in a later report.
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *generating_since_).count();
      auto result = server_.store.bill_live_time(session_id_, seconds, store::now_ms());
      if (result) {
        if (result->ended) {
          log_line("session " + session_id_ + ": the balance ran out");
          fail(kCloseBalanceOut, "insufficient_credits", "the credit balance ran out");
        }
        return;
      }
      // Other refusals fall through to the session lookup below, which finds out why the time was
      // not accepted.
      if (result.error() == store::SessionChangeError::storage) {
        return fail(kCloseInternal, "internal_error", "the service could not record the live time");
      }
    }
    auto session = server_.store.realtime(session_id_);
    // Two cases in one: the lookup failed, or it found no such session.
    if (!session || !*session) return fail(kCloseInternal, "internal_error", "the session is gone");
    const auto& s = **session;
    if (s.state == "live") return;
    if (s.state == "created") {
      // Not bound yet: the time is billed, in one report, once the bind makes the session live;
      // an unbound session ends with its life.
      if (store::now_ms() - s.created >= store::kUnboundSessionLife) {
        fail(kCloseSessionEnded, "session_ended", "the session was never bound");
      }
      return;
    }
    if (s.ended_reason == "insufficient_credits") {
      return fail(kCloseBalanceOut, "insufficient_credits", "the credit balance ran out");
    }
    fail(kCloseSessionEnded, "session_ended", "the session was stopped");
  }

  // The failure state, then the close code, after what is already queued.
  void fail(std::uint16_t code, const std::string& reason_code, const std::string& message) {
    // The first failure wins; later ones neither send a second reason nor change the close code.
    if (closing_) return;
    if (!open_) return finish();
    log_line("session " + (session_id_.empty() ? std::string("-") : session_id_) + " closed " + std::to_string(code) +
             " " + reason_code);
    // Must be queued before closing_ is set, because queue() discards everything after that.
    send_text(Json{{"type", "state"},
                   {"state", "failed"},
                   {"reason", {{"kind", "failure"}, {"code", reason_code}, {"message", message}}}}
                  .dump());
    closing_ = true;
    // A websocket control frame carries at most 125 bytes, two of them the close code, so the
    // reason is cut to 120 to fit.
    close_reason_ = websocket::close_reason(static_cast<websocket::close_code>(code), message.substr(0, 120));
    // The message queued above normally has a write running, and then the write handler closes
    // once the queue is empty.
    if (!writing_) close();
  }

  void send_text(std::string text) { queue(std::move(text), false); }
  void send_binary(std::string bytes) { queue(std::move(bytes), true); }

  void queue(std::string data, bool binary) {
    if (closing_) return;
    out_.push_back({std::move(data), binary});
    if (!writing_) write();
  }

  // Beast allows one write at a time, and writing_ keeps to that. The entry stays at the front
  // until its write completes because the buffer points into it; push_back on a deque does not
  // move existing elements.
  void write() {
    writing_ = true;
    // Text and binary messages share the queue, so the type is set anew for each one.
    ws_.binary(out_.front().binary);
    ws_.async_write(net::buffer(out_.front().data), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      self->out_.pop_front();
      if (ec) return self->finish();
      if (!self->out_.empty()) return self->write();
      if (self->closing_) self->close();
    });
  }

  // Can be asked for by both fail() and the write handler; the flag keeps it to one close.
  void close() {
    if (close_sent_) return;
    close_sent_ = true;
    ws_.async_close(close_reason_, [self = shared_from_this()](beast::error_code) { self->finish(); });
  }

  // The end of the connection, once: the worker stops and the last whole seconds are billed.
  void finish() {
    if (finished_) return;
    finished_ = true;
    closing_ = true;
    // The timer handlers hold the connection, so a timer left running would keep it alive until it
    // fired.
    auth_timer_.cancel();
    bill_timer_.cancel();
    // The worker is told to stop but not joined here, since it may be in the middle of a frame and
    // would block an io thread.
    if (work_) {
      std::lock_guard lock(work_->mutex);
      work_->stop = true;
      work_->wake.notify_one();
    }
    if (generating_since_ && !session_id_.empty()) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *generating_since_).count();
      (void)server_.store.bill_live_time(session_id_, seconds, store::now_ms());
    }
    // A client that went away without stopping (a crashed page) would otherwise leave a session
    // that counts as open for good, refusing the user's next one.
    if (!session_id_.empty()) {
      auto ended = server_.store.end_realtime_disconnected(session_id_, store::now_ms());
      if (!ended) log_line("session " + session_id_ + ": could not end it after its connection closed");
      else if (*ended) log_line("session " + session_id_ + " ended: its connection closed without a stop");
    }
    beast::error_code ignored;
    // Makes a pending read or write complete with an error. Its handler calls finish() again,
    // which returns at once, and so gives up its reference to the connection.
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  struct Outgoing {
    std::string data;
    bool binary;
  };

  RealtimeServer::Impl& server_;
  WsStream ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  net::steady_timer auth_timer_;
  net::steady_timer bill_timer_;
  std::deque<Outgoing> out_;
  bool versioned_ = false;
  bool open_ = false;
  bool authenticated_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool close_sent_ = false;
  bool finished_ = false;
  websocket::close_reason close_reason_;
  std::string session_id_;
  std::string session_uid_;
  // Null until the key has been claimed; shared with the worker thread and the server's list, so
  // it can outlive the connection.
  std::shared_ptr<Work> work_;
  std::optional<Clock::time_point> generating_since_;
  Clock::time_point window_start_{};
  int window_frames_ = 0;
};

}  // namespace

void RealtimeServer::Impl::accept() {
  // Each socket gets a strand of its own: connections run in parallel on the io threads, while the
  // handlers of one never overlap.
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (!ec) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // Counted before the object exists, because its destructor always subtracts one.
      ++connections;
      std::make_shared<Connection>(std::move(socket), *this)->run();
    }
    // Reached after a failed accept too, so one error does not end the loop; only stopping does.
    accept();
  });
}

bool RealtimeServer::effects_available() {
#ifdef MIRELVANTA_REALTIME_ENGINE
  return true;
#else
  return false;
#endif
}

std::expected<std::unique_ptr<RealtimeServer>, std::string> RealtimeServer::create(ServerOptions options,
                                                                                   store::Store& store) {
  auto impl = std::make_unique<Impl>(std::move(options), store);
  beast::error_code ec;
  // Leaves TLS 1.2 and later.
  impl->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  impl->tls.use_certificate_chain_file((impl->options.tls_dir / "server.pem").string(), ec);
  if (ec) return std::unexpected("realtime: cannot read " + (impl->options.tls_dir / "server.pem").string());
  impl->tls.use_private_key_file((impl->options.tls_dir / "server.key").string(), ssl::context::pem, ec);
  if (ec) return std::unexpected("realtime: cannot read " + (impl->options.tls_dir / "server.key").string());
  return std::unique_ptr<RealtimeServer>(new RealtimeServer(std::move(impl)));
}

RealtimeServer::RealtimeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// stop() does its work only once, so destroying a server that has been stopped already is fine.
RealtimeServer::~RealtimeServer() { stop(); }

// Opens the port without accepting yet; clients that connect before start() wait in the listen
// backlog. The first step that fails skips the rest, and its error is the one reported.
std::expected<int, std::string> RealtimeServer::bind() {
  beast::error_code ec;
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(impl_->options.port));
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("cannot bind 127.0.0.1:" + std::to_string(impl_->options.port) + " for realtime: " + ec.message());
  // With port 0 the system picks a free one, so the real number is read back from the socket.
  impl_->port = impl_->acceptor.local_endpoint().port();
  return impl_->port;
}

void RealtimeServer::start() {
  // Must come before the threads start: run() returns at once when the io_context has nothing to
  // do. With io_threads at 0 or less there is still one thread.
  impl_->accept();
  for (int i = 0; i < std::max(1, impl_->options.io_threads); ++i) {
    impl_->threads.emplace_back([this] { impl_->ioc.run(); });
  }
}

// Blocks until all io threads and workers have ended, so it must not be called from one of them,
// which would then wait for itself.
void RealtimeServer::stop() {
  if (impl_->stopping.exchange(true)) return;
  net::post(impl_->ioc, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  });
  {
    // The stopping flag is set before this lock is taken. A worker registered earlier is therefore
    // in the list, and one registered later sees the flag in start_worker().
    std::lock_guard lock(impl_->workers_mutex);
    for (auto& w : impl_->workers) {
      std::lock_guard work_lock(w.work->mutex);
      w.work->stop = true;
      w.work->wake.notify_one();
    }
  }
  // The io threads return after the handler in hand; handlers still waiting are not run and stay
  // in the io_context until it is destroyed.
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  // Only io threads start workers, so the list is complete now. A worker ends after at most the frame
  // or context in hand.
  std::vector<Worker> workers;
  {
    std::lock_guard lock(impl_->workers_mutex);
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.thread.join();
}

// Returns 0 until bind() has succeeded.
int RealtimeServer::port() const { return impl_->port; }

}  // namespace mirelvanta::local_service::realtime
