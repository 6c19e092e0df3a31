/*
 * Answers requests to see, make, end, forget and check a connection, choosing between a daemon
 * behind a control socket and a demonstration record in the data directory. A handler decodes its
 * parameters and reads the active-provider marker: an unknown marker ends the request, a real one
 * leads to the daemon, and the fake one is answered locally. Connecting is what rewrites the
 * marker, and so decides where later requests go. Connect, disconnect and forget do their whole
 * work under the mutation lock, while status and check run without it.
 */
#include "app/entry/connection.h"

#include <chrono>
#include <optional>

#include "app/connection/demo.h"
#include "app/connection/marker.h"
#include "app/entry/methods.h"
#include "base/file.h"
#include "connector/client.h"
#include "ports/reconciler.h"
#include "provider/checks.h"
#include "provider/errors.h"
#include "provider/fake.h"

namespace appentry {

using base::Error;
using base::Result;

namespace {

// Both limits are inclusive: requestShape accepts 16 service ids and a token of 4096 bytes, and
// refuses 17 or 4097.
constexpr size_t kMaxServiceIDs = 16;
constexpr size_t kMaxToken = 4096;

Error connectorUnavailable() {
  return api::MakeError("provider_unavailable", "connector or connection settings unavailable");
}
Error settingsUnavailable() { return api::MakeError("settings_unavailable", "package settings are unavailable"); }
Error confirmationRequired() {
  return api::MakeError("provider_unavailable", "administrator exposure confirmation required");
}
Error unknownProvider() { return api::BadRequest("unknown provider"); }

bool realProvider(const std::string& id) { return connector::Checkable(id); }
// connectReal writes the "multiple" marker whichever real provider was asked for, so that marker
// must lead to the daemon just as a single provider id does.
bool realPath(const std::string& marker) { return realProvider(marker) || marker == appconn::kMarkerMultiple; }

// The page's form of what the demo state and its locks report: their coded errors keep their
// code, and a context's end stays what it is (the envelope names it).
Error pageError(const Error& err) {
  // Callbacks run inside withConnection may already return page errors, such as the invalid demo
  // token. These pass through untouched.
  if (base::As<api::Error>(err) != nullptr) return err;
  if (const base::CodedError* coded = base::As<base::CodedError>(err)) return api::MakeError(coded->Code(), coded->Message());
  return err;
}

// A provider's own refusal of its settings: a coded one keeps its code; a plain one names what
// to correct.
Error validationError(const Error& err) {
  if (const base::CodedError* coded = base::As<base::CodedError>(err)) return api::MakeError(coded->Code(), coded->Message());
  return api::BadRequest(err.message());
}

// Only builds the client for the socket under the data directory. Whether the daemon answers shows
// in the first call.
connector::Client daemon(const Config& config) {
  return connector::Client(base::JoinPath(config.DataDir, "connect/control.sock"));
}

// Keeps the code of a coded daemon error through connectorError. connectionStatus does not use
// this helper and gives the general unavailable error for any failed call.
Result<json::OrderedValue> statusOf(const connector::StatusResult& r) {
  if (r.error) return connectorError(r.error);
  return json::ToValue(r.status);
}

Result<json::OrderedValue> viewOf(const Result<appconn::connectionView>& view) {
  if (!view.ok()) return pageError(view.error());
  return json::ToValue(*view);
}

// The demo's answer to "connection.status": the stored record as the demo provider sees it now.
Result<json::OrderedValue> demoStatus(const base::Context& ctx, const Config& config) {
  // The callback puts the refreshed connection into the state so that the view shows it, but
  // returns false, so the stored record is not rewritten.
  return viewOf(appconn::withConnection(ctx, config.DataDir, [&ctx](appconn::connectionState& state) -> Result<bool> {
    Result<provider::Connection> now = provider::Fake().Status(ctx, state.Connection);
    if (!now.ok()) return now.error();
    state.Connection = *now;
    return false;
  }));
}

// Runs `op` under "mutation.lock", passing its answer through.
Result<json::OrderedValue> mutation(const base::Context& ctx, const Config& config,
                                    const std::function<Result<json::OrderedValue>()>& op) {
  // Placeholder until the operation runs and replaces it with its own answer.
  Result<json::OrderedValue> answer = Error(settingsUnavailable());
  if (Error err = appconn::lockMutation(ctx, config.DataDir, [&] {
        // A failed operation is carried in the answer while the lock callback reports success. An
        // error from lockMutation therefore concerns the lock alone, and the operation's error
        // does not go through pageError a second time.
        answer = op();
        return Error();
      })) {
    return pageError(err);
  }
  return answer;
}

// The checks of a connect request no provider can make right: what it may carry, for whom.
Error requestShape(const connector::Request& r) {
  // Presence is what counts: even an empty service list is refused for a provider other than ipv6.
  if ((r.ServiceIDs && r.Provider != "ipv6") || (r.ServiceIDs && r.ServiceIDs->size() > kMaxServiceIDs)) {
    return api::BadRequest("invalid services");
  }
  if (r.Token.size() > kMaxToken) return api::BadRequest("token too long");
  // Each group belongs to one provider, and a single filled field is enough to claim it. For
  // example, a netbird request with Mode set makes cloudflareFields true and is refused.
  const bool cloudflareFields = !r.Mode.empty() || !r.Subdomain.empty();
  const bool tailscaleFields = !r.LoginServer.empty() || !r.LoginOrigin.empty();
  const bool netbirdFields = !r.ManagementURL.empty() || r.ConfirmManagementPolicy || !r.LoginOrigins.empty();
  if ((cloudflareFields && r.Provider != "cloudflare") || (tailscaleFields && r.Provider != "tailscale") ||
      (netbirdFields && r.Provider != "netbird")) {
    return connectorUnavailable();
  }
  return Error();
}

// Whether the request publishes to the internet and so needs the administrator's confirmation.
bool exposes(const connector::Request& r) {
  return r.Provider == "cloudflare" || r.Provider == "ipv6" || (r.Provider == "tailscale" && r.Funnel);
}

// Builds the settings from the options part of the request and hands them to the provider's own
// rules. Other providers pass here; ipv6 has its checks at the start of connectReal.
Error validate(const connector::Request& r) {
  const provider::Settings settings(static_cast<const connector::ConnectionOptions&>(r));
  if (r.Provider == "tailscale") return provider::ValidateTailscale(settings);
  if (r.Provider == "netbird") return provider::ValidateNetBird(settings);
  if (r.Provider == "cloudflare") return provider::ValidateCloudflare(settings);
  return Error();
}

// Runs under the mutation lock, taken by connectionConnect. The steps go from local checks to a
// ping, then the marker, then the connect call, so a refused request changes nothing.
Result<json::OrderedValue> connectReal(const base::Context& ctx, const Config& config, const connector::Request& r) {
  if (r.Provider == "ipv6") {
    // For ipv6 the ports come from the stored service settings, so a request that brings its own
    // mappings, token, hostname or funnel is refused.
    if (!r.Mappings.empty() || !r.Token.empty() || !r.Hostname.empty() || r.Funnel) return connectorUnavailable();
    ports::ResolvedSource services(portStore(config), &detectorOf(config));
    Result<std::vector<connector::PortMapping>> mappings = services.RuntimeMappings(ctx);
    if (!mappings.ok()) return portError(mappings.error());
    // The resolved mappings serve only to show that at least one port is enabled. They are not
    // added to the request, which goes to the daemon as decoded.
    if (mappings->empty()) return api::MakeError("ports_required", "enable a resolved service port before connecting");
  }
  // Stops before the marker write below, so a marker that cannot be understood is not overwritten.
  if (appconn::activeProvider(config.DataDir) == appconn::kMarkerUnknown) return settingsUnavailable();
  if (Error err = validate(r)) return validationError(err);
  const connector::Client client = daemon(config);
  // Asked before the marker changes: if the daemon does not answer, the previous marker stays and
  // the demo, if active, keeps answering.
  if (client.Call(ctx, "ping").error) return connectorUnavailable();
  // Written before the connect call, so that even if that call fails, later status and disconnect
  // requests reach the daemon that received it.
  if (appconn::writeMarker(config.DataDir, appconn::kMarkerMultiple)) return settingsUnavailable();
  return statusOf(client.Call(ctx, "connect", json::ToValue(r)));
}

Result<json::OrderedValue> connectDemo(const base::Context& ctx, const Config& config, const std::string& token) {
  const std::string marker = appconn::activeProvider(config.DataDir);
  if (marker == appconn::kMarkerUnknown) return settingsUnavailable();
  const provider::Fake fake;
  const auto demoError = [](const Error& err, const char* otherwise) {
    if (base::Is(err, provider::ErrInvalidDemoToken)) return api::MakeError("invalid_demo_token", "use the displayed test code");
    return api::MakeError("provider_unavailable", otherwise);
  };
  // A trial run whose result is dropped. A wrong token is refused here, before a real connection
  // is stopped for the sake of the demo.
  if (Result<provider::Connection> tried = fake.Connect(ctx, token); !tried.ok()) {
    return demoError(tried.error(), "connector or connection settings unavailable");
  }
  if (realPath(marker)) {
    const connector::StatusResult stopped = daemon(config).Call(ctx, "disconnect", json::OrderedValue::object());
    if (stopped.error) return connectorUnavailable();
    // While the daemon is still stopping, the marker stays real and the caller is told to retry.
    // Switching now would let the demo answer for a connection that has not ended.
    if (stopped.status.Stopping()) {
      return api::MakeError("disconnect_busy", "a connection is still stopping; try again shortly");
    }
  }
  return viewOf(appconn::withConnection(ctx, config.DataDir, [&](appconn::connectionState& state) -> Result<bool> {
    Result<provider::Connection> made = fake.Connect(ctx, token);
    if (!made.ok()) return demoError(made.error(), "the connection could not be completed; existing settings were kept");
    // Starts from a fresh state, so schema and provider return to their defaults and only the new
    // connection is filled in.
    state = appconn::connectionState{};
    state.Connection = *made;
    // Runs inside the change callback, so a failed marker write returns an error before the new
    // record is saved.
    if (appconn::writeMarker(config.DataDir, appconn::kMarkerFake)) return settingsUnavailable();
    // Tells withConnection that the state changed and must be saved.
    return true;
  }));
}

// "connection.status" may hold its answer for a while ("watchMs", at most 50 s, well inside the
// request's own limit), asking the daemon for a sign of life every second meanwhile: the
// page hears at once that the daemon stopped, however rarely it asks.
struct statusParams {
  // Absent and 0 both mean an immediate answer.
  std::optional<int64_t> WatchMs;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("watchMs", self.WatchMs, json::kOmitEmpty);
  }
};
constexpr int64_t kMaxWatchMs = 50000;
constexpr auto kWatchPing = std::chrono::milliseconds(1000);

// For a request that may leave the provider out. An empty one passes the check in
// connectionDisconnect and is then omitted from the body by selector.
struct optionalProvider {
  std::string Provider;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("provider", self.Provider, json::kOmitEmpty);
  }
};

// Gives {"provider":"tailscale"} for "tailscale" and an empty object for an empty name.
json::OrderedValue selector(const std::string& provider) {
  json::OrderedValue body = json::OrderedValue::object();
  if (!provider.empty()) body["provider"] = provider;
  return body;
}

}  // namespace

Error connectorError(const Error& err) {
  if (const base::CodedError* coded = base::As<base::CodedError>(err)) return api::MakeError(coded->Code(), coded->Message());
  return connectorUnavailable();
}

api::Handler connectionStatus(const Config& config) {
  // The configuration is captured by value, because the handler is called after this function has
  // returned and must not depend on the caller's object.
  return [config](const base::Context& ctx, const api::Caller&, const std::string& params) -> Result<json::OrderedValue> {
    statusParams p;
    if (Error err = decodeParams(params, p)) return err;
    if (p.WatchMs && (*p.WatchMs < 0 || *p.WatchMs > kMaxWatchMs)) return api::BadRequest("invalid params: watchMs");
    const std::string marker = appconn::activeProvider(config.DataDir);
    if (marker == appconn::kMarkerUnknown) return settingsUnavailable();
    if (realPath(marker)) {
      const connector::Client client = daemon(config);
      if (p.WatchMs && *p.WatchMs > 0) {
        // The watch context ends after the requested time or when the request's own context does,
        // whichever comes first.
        auto [watch, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(*p.WatchMs));
        // With watchMs 2500 and quick answers, pings go out at about 0, 1000 and 2000 ms, and the
        // last wait is cut short at 2500.
        while (!watch.Done()) {
          // A ping can also fail because the watch time ran out during the call. The second test
          // keeps that from being reported as a stopped daemon.
          if (client.Call(watch, "ping").error && !watch.Done()) return connectorUnavailable();
          (void)watch.Wait(kWatchPing);
        }
      }
      // Uses the request's context, since the watch context has already ended when a watch was
      // asked for.
      const connector::StatusResult r = client.Call(ctx, "status");
      if (r.error) return connectorUnavailable();
      return json::ToValue(r.status);
    }
    return demoStatus(ctx, config);
  };
}

api::Handler connectionConnect(const Config& config) {
  return [config](const base::Context& ctx, const api::Caller&, const std::string& params) -> Result<json::OrderedValue> {
    // Decoding and the checks happen under the lock too, and their errors come back through the
    // answer.
    return mutation(ctx, config, [&]() -> Result<json::OrderedValue> {
      connector::Request r;
      if (Error err = decodeParams(params, r)) return err;
      if (Error err = requestShape(r)) return err;
      // Publishing to the internet needs the administrator's word before anything else is
      // looked at, so the page can ask for exactly that.
      if (exposes(r) && !r.ConfirmExposure) return confirmationRequired();
      if (realProvider(r.Provider)) return connectReal(ctx, config, r);
      if (r.Provider == "fake") return connectDemo(ctx, config, r.Token);
      return api::MakeError("provider_unavailable", "this connection service is not enabled in this build");
    });
  };
}

api::Handler connectionDisconnect(const Config& config) {
  return [config](const base::Context& ctx, const api::Caller&, const std::string& params) -> Result<json::OrderedValue> {
    return mutation(ctx, config, [&]() -> Result<json::OrderedValue> {
      optionalProvider p;
      if (Error err = decodeParams(params, p)) return err;
      // Leaving the provider out is allowed, but a name that is given must be a real provider.
      if (!p.Provider.empty() && !realProvider(p.Provider)) return unknownProvider();
      const std::string marker = appconn::activeProvider(config.DataDir);
      if (marker == appconn::kMarkerUnknown) return settingsUnavailable();
      // The daemon receives the named provider, or an empty object when none was named. On the
      // demo path below the name plays no part.
      if (realPath(marker)) return statusOf(daemon(config).Call(ctx, "disconnect", selector(p.Provider)));
      return viewOf(appconn::withConnection(ctx, config.DataDir, [&ctx](appconn::connectionState& state) -> Result<bool> {
        // A request that has already ended must not clear the record.
        if (Error err = ctx.Err()) return err;
        // Compared before the reset: a record that is already empty returns false and is not saved
        // again.
        const bool changed = !(state.Connection == provider::Connection{});
        state.Connection = provider::Connection{};
        return changed;
      }));
    });
  };
}

api::Handler connectionForget(const Config& config) {
  return [config](const base::Context& ctx, const api::Caller&, const std::string& params) -> Result<json::OrderedValue> {
    return mutation(ctx, config, [&]() -> Result<json::OrderedValue> {
      connector::ProviderSelector p;
      if (Error err = decodeParams(params, p)) return err;
      if (!realProvider(p.Provider)) return unknownProvider();
      const std::string marker = appconn::activeProvider(config.DataDir);
      if (marker == appconn::kMarkerUnknown) return settingsUnavailable();
      // While the demo is active the daemon is not contacted, and the answer is the demo's current
      // status, with nothing removed.
      if (marker == appconn::kMarkerFake) return demoStatus(ctx, config);
      return statusOf(daemon(config).Call(ctx, "forget", selector(p.Provider)));
    });
  };
}

api::Handler connectionCheck(const Config& config) {
  return [config](const base::Context& ctx, const api::Caller&, const std::string& params) -> Result<json::OrderedValue> {
    connector::ProviderSelector p;
    if (Error err = decodeParams(params, p)) return err;
    if (!realProvider(p.Provider)) return unknownProvider();
    const std::string marker = appconn::activeProvider(config.DataDir);
    if (marker == appconn::kMarkerUnknown) return settingsUnavailable();
    if (marker == appconn::kMarkerFake) {
      // Under the demo marker the daemon is not asked. The reply names the requested provider and
      // says that no check took place.
      connector::CheckResult notChecked;
      notChecked.Provider = p.Provider;
      notChecked.State = "not-checked";
      return json::ToValue(notChecked);
    }
    const connector::CheckOutcome r = daemon(config).Check(ctx, p.Provider);
    // Unlike the status handler, this keeps the code of a coded error, so the page can tell why
    // the check failed.
    if (r.error) return connectorError(r.error);
    return json::ToValue(r.result);
  };
}

}  // namespace appentry
