/*
 * Serves HTTP or HTTPS through libmicrohttpd and passes every request through its own Exchange.
 * The library's event threads call on_request again and again: the first call has the headers,
 * later ones the body, and the one after the body hands the request to the lane its Exchange
 * names. For a lane with threads the connection is suspended; the job stores the reply in the
 * Call, marks it ready and resumes the connection, and the next on_request sends it. Beside this,
 * a sweeper thread shuts down sockets whose deadline in `tracked` has passed. A stop drains the
 * lanes first, then waits for the answers, and ends the daemon before the sweeper.
 */
#include "http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <microhttpd.h>

namespace parser {

namespace {

using Clock = std::chrono::steady_clock;

// Event-loop threads: reading and hashing uploads is cheap next to parsing,
// and two keep one large upload from stalling every other connection.
constexpr unsigned EVENT_THREADS = 2;
// send() puts this type on all replies, so an Exchange has to give a JSON body.
constexpr const char* JSON_TYPE = "application/json; charset=utf-8";
// How long a stop waits for the answers of requests whose work has ended.
constexpr auto ANSWERS_OUT = std::chrono::seconds(2);

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// `detail` goes between the quotes unescaped, so it must hold no quote, backslash or control
// character. detail_reply(503, "x") gives the body {"detail": "x"}.
HttpReply detail_reply(int status, const char* detail) {
    return HttpReply{status, std::string(R"({"detail": ")") + detail + "\"}", {}};
}

// Jobs run in order on a fixed set of threads. Closing lets the queued jobs
// run and refuses new ones.
class JobQueue {
public:
    // Fills `_threads` without the lock, so it has to return before another thread may call
    // push(); start() opens both queues before the daemon exists.
    void open(int threads) {
        for (int i = 0; i < threads; ++i) {
            _threads.emplace_back([this] { run(); });
        }
    }
    // False means the job was dropped and will not run: the queue is closed or was never opened.
    // The caller must then finish the request itself.
    bool push(std::function<void()> job) {
        {
            const std::lock_guard<std::mutex> guard(_lock);
            if (_closed || _threads.empty()) {
                return false;
            }
            _jobs.push_back(std::move(job));
        }
        _changed.notify_one();
        return true;
    }
    // Returns when the queued jobs have run and the threads have ended. It can be called again, as
    // the destructor does after a stop, because joined threads are skipped. A job must not call
    // it, since its thread would wait for itself.
    void close() {
        {
            const std::lock_guard<std::mutex> guard(_lock);
            _closed = true;
        }
        _changed.notify_all();
        for (std::thread& thread : _threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    ~JobQueue() { close(); }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(_lock);
                _changed.wait(lock, [this] { return _closed || !_jobs.empty(); });
                // The wait ends with no jobs only when the queue is closed. Testing for jobs and
                // not for `_closed` is what lets the remaining jobs run before the thread leaves.
                if (_jobs.empty()) {
                    return;
                }
                job = std::move(_jobs.front());
                _jobs.pop_front();
            }
            // Runs outside the lock, so that a long job holds up neither push() nor the other
            // threads. A job must catch its own exceptions: one that leaves a thread's function
            // ends the process.
            job();
        }
    }

    // Guards `_jobs` and `_closed`.
    std::mutex _lock;
    std::condition_variable _changed;
    std::deque<std::function<void()>> _jobs;
    std::vector<std::thread> _threads;
    bool _closed = false;
};

// One request on its connection.
struct Call {
    // A request handed to a thread goes reading, waiting, ready, answered. One that is answered on
    // the event loop, or refused at its headers, goes from reading straight to answered.
    enum class State { reading, waiting, ready, answered };
    std::unique_ptr<Exchange> exchange;
    // Atomic because a lane's thread sets it while an event thread may read it. The job writes
    // `reply` before it stores ready, so whoever sees ready also sees the whole reply.
    std::atomic<State> state{State::reading};
    HttpReply reply;
    // Tells on_completed that this request was counted in Impl::dispatched and has to be taken off
    // again.
    bool dispatched = false;
};

// A connection's socket and the moment it must have got to its next stage.
struct Tracked {
    int fd = -1;
    // The maximum stands for no deadline, as no clock reading gets there.
    Clock::time_point deadline = Clock::time_point::max();
    const char* stage = "headers";
    // Set once the sweeper has shut the socket down, so that later rounds leave it alone while the
    // entry waits to be erased.
    bool cut = false;
};

// A listening socket with SO_REUSEADDR for a quick restart, and without
// SO_REUSEPORT, so that a second service on the same port fails to start
// instead of sharing the connections out.
int listen_on(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        return -1;
    }
    int fd = -1;
    // Takes the first address that can be bound and stops there: a host name that resolves to both
    // an IPv6 and an IPv4 address is served on one of them.
    for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
        fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0) {
            continue;
        }
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, at->ai_addr, at->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
            ::close(fd);
            // Back to -1, so that the loop tries the next address, and so that the caller sees a
            // failure if this was the last one.
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

// Asks the socket itself, because with a configured port of 0 the system picks a free one. Returns
// it in host byte order, or -1 on failure.
int bound_port_of(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return -1;
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Every connection is a descriptor: a service meant for a thousand
// connections needs more than the usual soft limit of 1024.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        // Raises the soft limit to the hard one, which needs no privilege: soft 1024 and hard 4096
        // give 4096. A failure is ignored and the old limit stays.
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The reason given to Exchange::ended; empty when the library completed the request.
const char* termination_text(MHD_RequestTerminationCode code) {
    switch (code) {
        case MHD_REQUEST_TERMINATED_COMPLETED_OK:
            return "";
        case MHD_REQUEST_TERMINATED_TIMEOUT_REACHED:
            return "the client fell silent";
        case MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN:
            return "the service stopped";
        case MHD_REQUEST_TERMINATED_CLIENT_ABORT:
            return "the client left";
        default:
            return "the connection failed";
    }
}

}  // namespace

// Compares exactly, so the name must be given in lower case; on_request stores the names that way.
// A repeated header gives one value for each time it came, in order, and a missing one gives an
// empty list.
std::vector<std::string> HttpRequest::values(std::string_view lower_name) const {
    std::vector<std::string> found;
    for (const auto& [name, value] : headers) {
        if (name == lower_name) {
            found.push_back(value);
        }
    }
    return found;
}

// The library keeps a raw pointer to this object, so it stays at one heap address while the
// MultipartReader that owns it may move.
struct MultipartReader::State {
    Sink sink;
    MHD_PostProcessor* reader = nullptr;
    bool failed = false;
    // Covers a reader dropped before finish(); finish() clears the pointer, so the processor is
    // not destroyed twice.
    ~State() {
        if (reader != nullptr) {
            MHD_destroy_post_processor(reader);
        }
    }
};

// Gives null unless there is exactly one Content-Type, it is multipart/form-data and the library
// accepts it. The request must carry its live connection, from which the library reads the
// boundary.
std::unique_ptr<MultipartReader> MultipartReader::open(const HttpRequest& request, Sink sink) {
    const auto types = request.values("content-type");
    // rfind with position 0 is a prefix test, so "Multipart/Form-Data; boundary=x" passes once
    // lowered.
    if (types.size() != 1 || lower(types.front()).rfind("multipart/form-data", 0) != 0 ||
        request.connection == nullptr) {
        return nullptr;
    }
    std::unique_ptr<MultipartReader> made(new MultipartReader);
    made->_state = std::make_unique<State>();
    made->_state->sink = std::move(sink);
    State* state = made->_state.get();
    made->_state->reader = MHD_create_post_processor(
        static_cast<MHD_Connection*>(request.connection), 16 * 1024,
        [](void* self, MHD_ValueKind, const char* key, const char* file_name, const char*,
           const char*, const char* data, std::uint64_t offset, std::size_t size) {
            auto* into = static_cast<State*>(self);
            // One field or file can arrive in several pieces, with a sink call for each. Offset 0
            // marks the first, which is how the sink tells a new part from more of the last one. A
            // false from the sink stops the reading and makes feed() fail.
            const bool go_on =
                into->sink(key != nullptr ? key : "", file_name != nullptr ? file_name : "",
                           offset == 0, data, size);
            return go_on ? MHD_YES : MHD_NO;
        },
        state);
    if (made->_state->reader == nullptr) {
        return nullptr;
    }
    return made;
}

MultipartReader::~MultipartReader() = default;

// A failure sticks: once a piece is refused, later ones are not given to the library and the
// answer stays false. Call it before finish(), which takes the reader away.
bool MultipartReader::feed(const char* data, std::size_t size) {
    if (!_state->failed && MHD_post_process(_state->reader, data, size) != MHD_YES) {
        _state->failed = true;
    }
    return !_state->failed;
}

bool MultipartReader::finish() {
    MHD_PostProcessor* reader = std::exchange(_state->reader, nullptr);
    if (reader == nullptr) {
        return false;
    }
    // Destroying the processor is also the last check: the library reports here whether the form
    // ended properly, so a body cut off in the middle of a part gives false. A second finish()
    // finds no reader and gives false too.
    const bool complete = MHD_destroy_post_processor(reader) == MHD_YES;
    return complete && !_state->failed;
}

struct HttpServer::Impl {
    Impl(HttpOptions given, ExchangeFactory make)
        : options(std::move(given)), factory(std::move(make)) {}

    static MHD_Result on_request(void* self, MHD_Connection* connection, const char* url,
                                 const char* method, const char* version, const char* data,
                                 std::size_t* size, void** context);
    static void on_completed(void* self, MHD_Connection* connection, void** context,
                             MHD_RequestTerminationCode code);
    static void on_connection(void* self, MHD_Connection* connection, void** socket_context,
                              MHD_ConnectionNotificationCode code);

    MHD_Result send(MHD_Connection* connection, Call& call, HttpReply reply);
    MHD_Result dispatch(MHD_Connection* connection, Call& call);
    void set_deadline(MHD_Connection* connection, std::optional<std::chrono::milliseconds> after,
                      const char* stage);
    bool past_deadline(MHD_Connection* connection);
    void sweep();

    HttpOptions options;
    ExchangeFactory factory;
    MHD_Daemon* daemon = nullptr;
    // Held here until the daemon has started, which then closes it itself; -1 when there is
    // nothing left to close.
    int listen_fd = -1;
    int bound_port = 0;
    // Two lanes with their own threads, so that a request for `checks` does not queue behind the
    // jobs in `workers`.
    JobQueue workers;
    JobQueue checks;

    // Guards `tracked` and `sweeper_stop`, which the event threads, the sweeper and stop() share.
    std::mutex tracked_lock;
    std::condition_variable sweeper_wake;
    std::map<MHD_Connection*, Tracked> tracked;
    bool sweeper_stop = false;
    std::thread sweeper;

    // Once stopping, a request still queued for a lane at this moment is
    // answered 503 instead of being worked on: a stop waits for the work in
    // progress, not for a whole queue of it.
    std::atomic<Clock::rep> start_work_by{Clock::time_point::max().time_since_epoch().count()};
    // Set by a stop: a request that arrives from then on is answered 503 at
    // once. (The library's quiesce, which would stop the accepting instead,
    // races with its own event threads in epoll mode and can abort the
    // process.)
    std::atomic<bool> stopping{false};
    // True until a stop sets the limit. After a stop with a grace of 5 s, a job taken up at 4 s
    // still runs to its end, and one taken up at 6 s is answered 503.
    bool may_start_work() const {
        return Clock::now().time_since_epoch().count() < start_work_by.load();
    }

    // Requests handed to a lane whose connections have not ended yet.
    std::mutex dispatched_lock;
    std::condition_variable dispatched_changed;
    int dispatched = 0;
};

// No value for `after` lifts the deadline. A connection that is not in `tracked` is passed over.
void HttpServer::Impl::set_deadline(MHD_Connection* connection,
                                    std::optional<std::chrono::milliseconds> after,
                                    const char* stage) {
    const std::lock_guard<std::mutex> guard(tracked_lock);
    const auto at = tracked.find(connection);
    if (at != tracked.end()) {
        at->second.deadline = after ? Clock::now() + *after : Clock::time_point::max();
        at->second.stage = stage;
    }
}

bool HttpServer::Impl::past_deadline(MHD_Connection* connection) {
    const std::lock_guard<std::mutex> guard(tracked_lock);
    const auto at = tracked.find(connection);
    return at != tracked.end() && Clock::now() >= at->second.deadline;
}

// A client past its deadline loses its connection. The descriptor stays
// open until the event loop, woken by the shutdown, ends the connection and
// tells on_connection, which takes it out of `tracked` first.
void HttpServer::Impl::sweep() {
    // A quarter of the shorter timeout, held between 10 and 500 ms: timeouts of 10 s and 30 s give
    // 2.5 s, cut to 500 ms, and a shortest one of 100 ms gives 25 ms. A silent client is thus cut
    // about one step after its deadline at the latest.
    const auto step = std::clamp(std::min(options.header_timeout, options.body_timeout) / 4,
                                 std::chrono::milliseconds(10), std::chrono::milliseconds(500));
    std::unique_lock<std::mutex> lock(tracked_lock);
    while (!sweeper_stop) {
        // Gives up the lock while it sleeps. It needs no condition, as an early wake just means an
        // early round.
        sweeper_wake.wait_for(lock, step);
        const auto now = Clock::now();
        for (auto& [connection, entry] : tracked) {
            if (!entry.cut && now >= entry.deadline) {
                // Done under the lock that on_connection needs to erase the entry, so the
                // descriptor cannot be closed and given to another connection in between.
                entry.cut = true;
                ::shutdown(entry.fd, SHUT_RDWR);
            }
        }
    }
}

void HttpServer::Impl::on_connection(void* self, MHD_Connection* connection, void**,
                                     MHD_ConnectionNotificationCode code) {
    auto* impl = static_cast<Impl*>(self);
    const std::lock_guard<std::mutex> guard(impl->tracked_lock);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        Tracked entry;
        entry.fd = info != nullptr ? info->connect_fd : -1;
        // The header deadline runs from the moment of connecting, so it also catches a client that
        // connects and sends nothing.
        entry.deadline = Clock::now() + impl->options.header_timeout;
        if (entry.fd >= 0) {
            impl->tracked[connection] = entry;
        }
    } else {
        impl->tracked.erase(connection);
    }
}

// Queues the one answer of a request; runs on an event thread, from on_request or dispatch.
MHD_Result HttpServer::Impl::send(MHD_Connection* connection, Call& call, HttpReply reply) {
    call.state = Call::State::answered;
    // From here on the client's pace is bounded by the library's idle timeout and not by the
    // sweeper.
    set_deadline(connection, std::nullopt, "answer");
    MHD_Response* response = MHD_create_response_from_buffer(reply.body.size(), reply.body.data(),
                                                             MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, JSON_TYPE);
    // One request per connection: the header deadline is set at connecting and would not be set
    // anew for a second request.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    for (const auto& [name, value] : reply.headers) {
        MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    // Drops only this function's reference; a queued response keeps its own until it is sent.
    MHD_destroy_response(response);
    // Kept for on_completed, which shows it to the Exchange. The move is harmless to the response,
    // which has its own copy of the body.
    call.reply = std::move(reply);
    return queued;
}

// Runs once the whole body has been read. The work has no deadline here, since the client is now
// the one who waits.
MHD_Result HttpServer::Impl::dispatch(MHD_Connection* connection, Call& call) {
    set_deadline(connection, std::nullopt, "work");
    const Lane lane = call.exchange->lane();
    if (lane == Lane::event_loop) {
        // This lane runs on the event thread and stalls that thread's other connections, so
        // finish() has to be quick there.
        return send(connection, call, call.exchange->finish());
    }
    {
        const std::lock_guard<std::mutex> guard(dispatched_lock);
        // Counted before the push, so that the request cannot end and be taken off before it was
        // added.
        ++dispatched;
    }
    call.dispatched = true;
    call.state = Call::State::waiting;
    // Must come before the push: a job could finish at once, and its resume would then come before
    // the suspend and leave the connection suspended for good.
    MHD_suspend_connection(connection);
    Call* waiting = &call;
    JobQueue& queue = lane == Lane::workers ? workers : checks;
    // The job holds plain pointers. They stay valid because a suspended connection does not end,
    // and the Call is deleted only in on_completed.
    const bool queued = queue.push([this, waiting, connection] {
        if (!may_start_work()) {
            waiting->reply = detail_reply(503, "The service is stopping");
        } else {
            try {
                waiting->reply = waiting->exchange->finish();
            } catch (const std::exception&) {
                waiting->reply = detail_reply(500, "The service failed on this request");
            }
        }
        // The order matters: reply, then state, then resume. After the resume an event thread may
        // send the answer and delete the Call, so the job must not touch `waiting` again.
        waiting->state = Call::State::ready;
        MHD_resume_connection(connection);
    });
    if (!queued) {
        // The job will not run, so its part is done here: the 503 takes the usual way through
        // ready and the next on_request.
        call.reply = detail_reply(503, "The service is stopping");
        call.state = Call::State::ready;
        MHD_resume_connection(connection);
    }
    return MHD_YES;
}

MHD_Result HttpServer::Impl::on_request(void* self, MHD_Connection* connection, const char* url,
                                        const char* method, const char*, const char* data,
                                        std::size_t* size, void** context) {
    auto* impl = static_cast<Impl*>(self);
    auto* call = static_cast<Call*>(*context);
    if (call == nullptr) {
        // The library carries this pointer from call to call in `*context`; on_completed deletes
        // it.
        call = new Call;
        *context = call;
        call->exchange = impl->factory();
        // Lives only for this first call, so begin() has to copy whatever it needs later.
        HttpRequest request;
        request.connection = connection;
        request.method = method;
        request.path = url;
        MHD_get_connection_values(
            connection, MHD_HEADER_KIND,
            [](void* into, MHD_ValueKind, const char* name, const char* value) {
                static_cast<HttpRequest*>(into)->headers.emplace_back(lower(name),
                                                                      value ? value : "");
                return MHD_YES;
            },
            &request);
        if (impl->stopping.load()) {
            return impl->send(connection, *call, detail_reply(503, "The service is stopping"));
        }
        // One deadline for the whole body, not for each piece, so a client cannot stretch it by
        // sending a little at a time.
        impl->set_deadline(connection, impl->options.body_timeout, "body");
        // The Exchange can answer from the headers alone, before any of the body is read.
        if (auto reply = call->exchange->begin(request)) {
            return impl->send(connection, *call, std::move(*reply));
        }
        return MHD_YES;
    }
    // Leaving `*size` at 0 tells the library that the data was taken; in the waiting and answered
    // states it is dropped.
    switch (call->state.load()) {
        case Call::State::reading:
            break;
        case Call::State::waiting:
            *size = 0;
            return MHD_YES;
        case Call::State::ready:
            return impl->send(connection, *call, std::move(call->reply));
        case Call::State::answered:
            *size = 0;
            return MHD_YES;
    }
    if (*size > 0) {
        // A client that trickles its body past the deadline is cut off here
        // (the library cannot answer in the middle of a body); one that
        // falls silent, by the sweeper.
        if (impl->past_deadline(connection)) {
            return MHD_NO;
        }
        call->exchange->body(data, *size);
        *size = 0;
        return MHD_YES;
    }
    // An empty call in the reading state means the body is complete. A request without a body gets
    // here on its second call.
    return impl->dispatch(connection, *call);
}

void HttpServer::Impl::on_completed(void* self, MHD_Connection*, void** context,
                                    MHD_RequestTerminationCode code) {
    auto* impl = static_cast<Impl*>(self);
    auto* call = static_cast<Call*>(*context);
    // The connection can end before on_request has made a Call.
    if (call == nullptr) {
        return;
    }
    *context = nullptr;
    // The Exchange is given the reply only if one was queued and the library sent it to its end;
    // otherwise it gets null and the reason.
    const bool sent =
        code == MHD_REQUEST_TERMINATED_COMPLETED_OK && call->state == Call::State::answered;
    // An exception must not pass into the library's C code, nor skip the delete and the count
    // below, for which stop() waits.
    try {
        call->exchange->ended(sent ? &call->reply : nullptr, termination_text(code));
    } catch (const std::exception&) {
    }
    // Read before the delete. The count goes down after it, so once stop() sees 0 the Exchanges of
    // those requests are gone.
    const bool was_dispatched = call->dispatched;
    delete call;
    if (was_dispatched) {
        {
            const std::lock_guard<std::mutex> guard(impl->dispatched_lock);
            --impl->dispatched;
        }
        impl->dispatched_changed.notify_all();
    }
}

HttpServer::HttpServer(HttpOptions options, ExchangeFactory factory)
    : _impl(std::make_unique<Impl>(std::move(options), std::move(factory))) {}

HttpServer::~HttpServer() {
    stop();
}

// The daemon comes last, because its callbacks may use the lanes and the sweeper's map as soon as
// it runs. Throws if the address cannot be bound or the daemon does not start.
void HttpServer::start() {
    Impl& impl = *_impl;
    const HttpOptions& options = impl.options;
    raise_descriptor_limit();
    impl.listen_fd = listen_on(options.host, options.port);
    if (impl.listen_fd < 0) {
        throw std::runtime_error("cannot listen on " + options.host + ":" +
                                 std::to_string(options.port) +
                                 " (in use, or not an address here)");
    }
    impl.bound_port = bound_port_of(impl.listen_fd);

    const bool tls = !options.cert_pem.empty();
    // dispatch() can suspend connections only because MHD_ALLOW_SUSPEND_RESUME is set.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    if (tls) {
        flags |= MHD_USE_TLS;
    }
    // At least 1, because the library takes 0 as no timeout at all.
    const auto idle = static_cast<unsigned>(std::max<long long>(1, options.idle_timeout.count()));
    // The items hold plain pointers to `impl` and to the PEM strings in its options, which outlive
    // the daemon.
    std::vector<MHD_OptionItem> items = {
        {MHD_OPTION_LISTEN_SOCKET, impl.listen_fd, nullptr},
        {MHD_OPTION_THREAD_POOL_SIZE, EVENT_THREADS, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, idle, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, options.max_connections, nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, options.max_connections_per_client, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(options.connection_memory),
         nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::on_completed), &impl},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::on_connection), &impl},
    };
    if (tls) {
        items.push_back(
            {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(options.cert_pem.c_str())});
        items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(options.key_pem.c_str())});
    }
    items.push_back({MHD_OPTION_END, 0, nullptr});

    // At least one thread, as a queue without threads refuses every job: 0 workers are taken as 1.
    impl.workers.open(std::max(1, options.workers));
    impl.checks.open(1);
    impl.sweeper = std::thread([&impl] { impl.sweep(); });
    impl.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::on_request, &impl,
                                   MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
    if (impl.daemon == nullptr) {
        // Joins the lanes and the sweeper, which are already running; a std::thread destroyed
        // while joinable ends the process.
        stop();
        throw std::runtime_error(tls ? "the HTTPS server cannot start with this certificate and key"
                                     : "the HTTP server cannot start");
    }
}

// The port really bound, which matters when 0 was asked for; 0 before start().
int HttpServer::port() const {
    return _impl->bound_port;
}

// Safe to repeat, and to call after a failed start, as each step checks what is there to end. The
// queues stay closed and `stopping` stays set, so the object cannot be started again.
void HttpServer::stop(std::chrono::milliseconds grace) {
    Impl& impl = *_impl;
    impl.stopping = true;
    const auto stop_started = Clock::now();
    impl.start_work_by = (stop_started + grace).time_since_epoch().count();
    // Every request handed to a lane resumes its connection before the
    // daemon may stop (it refuses to stop with suspended connections): the
    // work in progress finishes, and what is still queued past the grace is
    // answered 503 at once.
    impl.workers.close();
    impl.checks.close();
    if (impl.daemon != nullptr) {
        // The answers of the last requests still have to go out, however
        // long the work took.
        const auto until = std::max(stop_started + grace, Clock::now() + ANSWERS_OUT);
        std::unique_lock<std::mutex> lock(impl.dispatched_lock);
        impl.dispatched_changed.wait_until(lock, until, [&] { return impl.dispatched == 0; });
    }
    if (impl.daemon != nullptr) {
        // The library closes the listening socket it was given.
        MHD_stop_daemon(impl.daemon);
        impl.daemon = nullptr;
        impl.listen_fd = -1;
    }
    {
        // After the daemon, so that clients past their deadline are still cut while the last
        // answers go out.
        const std::lock_guard<std::mutex> guard(impl.tracked_lock);
        impl.sweeper_stop = true;
    }
    impl.sweeper_wake.notify_all();
    if (impl.sweeper.joinable()) {
        impl.sweeper.join();
    }
    // Still set only if no daemon took the socket over.
    if (impl.listen_fd >= 0) {
        ::close(impl.listen_fd);
        impl.listen_fd = -1;
    }
}

}  // namespace parser
