#include "connector/handler.h"

#include <memory>
#include <optional>

#include "base/json.h"
#include "base/mutex.h"
#include "connector/errors.h"

namespace connector {
namespace {

namespace http = httpd::http;
using base::Error;

const Error ErrInvalidRequest = base::NewError("invalid request");
const Error ErrUnknownAction = base::NewError("unknown control action");
const Error ErrNetworkUnavailable = base::NewError("network test unavailable");

// The body of "/network".
struct networkRequest {
  bool Refresh = false;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("refresh", self.Refresh, json::kRequired);
  }
};

// One response body: keys in the order "check", "code", "error", "status", then a newline.
std::string AnswerBody(const Status& status, const Error& err, const CheckResult* check = nullptr) {
  json::OrderedValue body = json::OrderedValue::object();
  if (check != nullptr) body["check"] = json::ToValue(*check);
  if (err) {
    // A plain error has an empty code; the key is then left out and only the message is sent.
    if (const std::string code = ErrorCode(err); !code.empty()) body["code"] = code;
    body["error"] = err.message();
  }
  body["status"] = json::ToValue(status);
  return json::Dump(body) + "\n";
}

httpd::Reply JSONReply(std::string body) {
  httpd::Reply reply;
  reply.response.result(http::status::ok);
  reply.response.set(http::field::content_type, "application/json");
  reply.response.body() = std::move(body);
  return reply;
}

httpd::Reply Answer(const Status& status, const Error& err, const CheckResult* check = nullptr) {
  return JSONReply(AnswerBody(status, err, check));
}

// The last "/status" answer and the status it shows. The page asks for the status every few
// seconds and it seldom changes in between: encoding it is most of the work of an answer, so
// an unchanged status is answered with the body already made. The status itself is read anew
// for every request.
class StatusBodies {
 public:
  // Returns a copy made under the lock, so another request may replace the cached body while this
  // one is being written. The equality of Status has to cover every field that the JSON shows, or
  // a change would be answered with the old body.
  std::string For(const Status& status) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (!shown_ || !(*shown_ == status)) {
      body_ = AnswerBody(status, base::OK());
      shown_ = status;
    }
    return body_;
  }

 private:
  base::Mutex mu_;
  std::optional<Status> shown_ GUARDED_BY(mu_);
  std::string body_ GUARDED_BY(mu_);
};

httpd::Reply Answer(const StatusResult& result) { return Answer(result.status, result.error); }

// Reads the body through `limit` and decodes it strictly into `out`.
template <typename T>
bool ReadStrict(httpd::Request& req, size_t limit, T& out) {
  base::Result<std::string> body = req.body.ReadUpTo(limit);
  if (!body.ok()) return false;
  // Decode yields an error that tests false on success, hence the negation.
  return !json::Decode(*body, out, json::Mode::kStrict);
}

class ControlHandler {
 public:
  ControlHandler(Controller& controller, std::function<void()> shutdown, NetworkTest network)
      : controller_(controller),
        shutdown_(std::move(shutdown)),
        network_(std::move(network)),
        status_bodies_(std::make_shared<StatusBodies>()) {}

  httpd::Reply operator()(httpd::Request& req) const {
    if (req.header.method() != http::verb::post) {
      return httpd::PlainText(http::status::method_not_allowed, "POST required");
    }
    const std::string_view path = req.header.target();
    if (path == "/ping") return Answer(Status{}, base::OK());
    if (path == "/status") return JSONReply(status_bodies_->For(controller_.Status()));
    if (path == "/connect") return Connect(req);
    if (path == "/disconnect") return Disconnect(req);
    if (path == "/forget") return Forget(req);
    if (path == "/check") return Check(req);
    if (path == "/network") return Network(req);
    if (path == "/shutdown") return Shutdown();
    return Answer(Status{}, ErrUnknownAction);
  }

 private:
  httpd::Reply Connect(httpd::Request& req) const {
    Request request;
    if (!ReadStrict(req, kConnectBodyLimit, request)) return Answer(Status{}, ErrInvalidRequest);
    return Answer(controller_.Connect(req.ctx, request));
  }

  httpd::Reply Disconnect(httpd::Request& req) const {
    ProviderSelector selector;
    if (!ReadStrict(req, kSelectorBodyLimit, selector)) return Answer(Status{}, ErrInvalidRequest);
    // An absent or empty provider means all of them: "{}" and "null" both end up here.
    if (selector.Provider.empty()) return Answer(controller_.Disconnect());
    return Answer(controller_.DisconnectProvider(selector.Provider));
  }

  httpd::Reply Forget(httpd::Request& req) const {
    ProviderSelector selector;
    // Unlike in Disconnect, an empty provider is refused, so a bare "{}" cannot forget everything.
    if (!ReadStrict(req, kSelectorBodyLimit, selector) || selector.Provider.empty()) {
      return Answer(Status{}, ErrInvalidRequest);
    }
    return Answer(controller_.Forget(req.ctx, selector.Provider));
  }

  httpd::Reply Check(httpd::Request& req) const {
    ProviderSelector selector;
    // The provider is judged before the capability, so a bad name is an invalid request even where
    // checks are unavailable.
    if (!ReadStrict(req, kSelectorBodyLimit, selector) || !Checkable(selector.Provider)) {
      return Answer(Status{}, ErrInvalidRequest);
    }
    // Calling the default Check instead would give the same error but add an empty "check" object
    // to the answer.
    if (!controller_.HasCheck()) return Answer(Status{}, ErrChecksUnavailable);
    const CheckOutcome outcome = controller_.Check(req.ctx, selector.Provider);
    return Answer(Status{}, outcome.error, &outcome.result);
  }

  // Answers {"network": report, "status": the zero status}; the report never waits for a run.
  httpd::Reply Network(httpd::Request& req) const {
    networkRequest request;
    base::Result<std::string> text = req.body.ReadUpTo(kNetworkBodyLimit);
    base::Result<json::Value> value =
        text.ok() ? json::Parse(*text) : base::Result<json::Value>(text.error());
    // An object and nothing else: null does not stand for one here.
    if (!value.ok() || !value->is_object() || json::FromValue(*value, request, json::Mode::kStrict)) {
      return Answer(Status{}, ErrInvalidRequest);
    }
    if (!network_) return Answer(Status{}, ErrNetworkUnavailable);
    json::OrderedValue body = json::OrderedValue::object();
    body["network"] = network_(request.Refresh);
    body["status"] = json::ToValue(Status{});
    return JSONReply(json::Dump(body) + "\n");
  }

  httpd::Reply Shutdown() const {
    // Stop runs before Status, so the answer shows what stopping left behind.
    const Error err = controller_.Stop();
    httpd::Reply reply = Answer(controller_.Status(), err);
    // After a failed Stop the callback is not set: the daemon keeps running and the client can ask
    // again.
    if (!err) reply.after_write = shutdown_;
    return reply;
  }

  Controller& controller_;
  std::function<void()> shutdown_;
  NetworkTest network_;
  std::shared_ptr<StatusBodies> status_bodies_;  // shared by the copies std::function makes
};

}  // namespace

httpd::Handler Handler(Controller& controller, std::function<void()> shutdown, NetworkTest network) {
  return ControlHandler(controller, std::move(shutdown), std::move(network));
}

}  // namespace connector
