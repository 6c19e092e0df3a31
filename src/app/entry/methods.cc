/*
 * Builds the handlers behind the page's methods. A handler decodes its params first, so a
 * malformed request reaches no store, daemon or DSM server. It then gets its result from a
 * function set in the config or, without one, from the real source: the port store, a socket
 * client, an inspector or DSM's web server. Failures below are reduced to coded errors. Handlers
 * keep a copy of the config, but its PortDetector is a plain pointer, so the detector must outlive
 * them.
 */
#include "app/entry/methods.h"

#include "base/file.h"
#include "binaries/client.h"
#include "binaries/manager.h"
#include "binaries/source.h"
#include "connector/client.h"
#include "dsmexternal/external.h"
#include "ipv6/inspect.h"
#include "ports/reconciler.h"

namespace appentry {

using base::Error;
using base::Result;

namespace {

struct productParams {
  std::string Product;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("product", self.Product, json::kAlways);
  }
};
struct idParams {
  std::string ID;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("id", self.ID, json::kAlways);
  }
};
struct dsmSetParams {
  std::string ID;
  bool Enabled = false;
  bool ConfirmExposure = false;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("id", self.ID, json::kAlways);
    field("enabled", self.Enabled, json::kAlways);
    field("confirmExposure", self.ConfirmExposure, json::kAlways);
  }
};

// The daemon's "/network" answer.
struct networkAnswer {
  nettest::Report Network;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("network", self.Network, json::kAlways);
  }
};

// The common last step of the port methods: a failed store call goes through portError, so list,
// upsert, delete and the DSM switch report the same failure with the same code.
Result<json::OrderedValue> snapshot(const Result<ports::Snapshot>& s) {
  if (!s.ok()) return portError(s.error());
  return json::ToValue(*s);
}

}  // namespace

const ports::Detector& detectorOf(const Config& config) {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; C++ makes this initialisation safe when several requests arrive at once.
  static const ports::DatastoreDetector dsm;
  return config.PortDetector != nullptr ? *config.PortDetector : dsm;
}

ports::Store portStore(const Config& config) {
  return ports::Store(config.DataDir, ports::LockHolderRuns(base::JoinPath(config.DataDir, "connect/daemon.lock")));
}

// The first match decides. An unrecognised error gets the general code at the end and its own text
// is dropped: "disk full" reaches the page as "port settings are unavailable".
Error portError(const Error& err) {
  if (base::Is(err, ports::ErrInvalid)) return api::MakeError("bad_request", "invalid port settings");
  if (base::Is(err, ports::ErrConflict)) {
    return api::MakeError("port_conflict", "port conflicts with another TCP service");
  }
  if (base::Is(err, ports::ErrConfirmation)) {
    return api::MakeError("port_confirmation_required", "administrator must confirm service exposure");
  }
  if (base::Is(err, ports::ErrNotDetected)) {
    return api::MakeError("port_detection_unavailable", "DSM ports could not be detected; mappings are suspended");
  }
  return api::MakeError("port_settings_unavailable", "port settings are unavailable");
}

// The action is fixed when the route is built; a request chooses just the product.
api::Handler binaryMethod(const Config& config, const std::string& action) {
  return [config, action](const base::Context& ctx, const api::Caller&, const std::string& params) -> Result<json::OrderedValue> {
    productParams p;
    if (Error err = decodeParams(params, p)) return err;
    // The comparison is exact, so "Tailscale" is refused while "tailscale" passes. It has to come
    // before the call below, which hands the name on to the hook or the daemon.
    if (p.Product != binaries::kCloudflared && p.Product != binaries::kTailscale && p.Product != binaries::kNetBird) {
      return api::BadRequest("unknown binary");
    }
    Result<binaries::Status> status =
        config.BinaryControl ? config.BinaryControl(ctx, action, p.Product)
                             : binaries::Client(base::JoinPath(config.DataDir, "connect/control.sock")).Call(ctx, action, p.Product);
    // Three failures have codes the page can tell apart. The rest, an unreachable daemon included,
    // become "binary_failed" without the cause.
    if (!status.ok()) {
      if (base::Is(status.error(), binaries::ErrOperationBusy)) {
        return api::MakeError("binary_busy", "binary operation already in progress");
      }
      if (base::Is(status.error(), binaries::ErrNoPrevious)) {
        return api::MakeError("binary_no_previous", "no previous version to roll back to");
      }
      if (base::Is(status.error(), binaries::ErrTooOld)) {
        return api::MakeError("binary_release_too_old", "the previous version is older than supported");
      }
      return api::MakeError("binary_failed", "binary operation failed; inspect status");
    }
    return json::ToValue(*status);
  };
}

api::Handler ipv6Status(const Config& config) {
  return [config](const base::Context& ctx, const api::Caller&, const std::string& params) -> Result<json::OrderedValue> {
    noParams p;
    if (Error err = decodeParams(params, p)) return err;
    // Unlike the port and network methods, this one has no error branch after the params: whatever
    // the hook or the inspector returns is the answer.
    if (config.IPv6) return json::ToValue(config.IPv6(ctx));
    // The inspector is given bare pointers to these two locals. Declared before it, they are
    // destroyed after it.
    ipv6::NativeSource addresses;
    // Uses the same store and detector as the port methods, so both work from the same settings.
    ports::ResolvedSource services(portStore(config), &detectorOf(config));
    ipv6::Provider inspector;
    inspector.source = &addresses;
    inspector.ports = &services;
    return json::ToValue(inspector.Inspect(ctx));
  };
}

// The refresh flag comes from the route, not from the request; with noParams, a request that sends
// its own "refresh" key is refused.
api::Handler networkMethod(const Config& config, bool refresh) {
  return [config, refresh](const base::Context& ctx, const api::Caller&, const std::string& params) -> Result<json::OrderedValue> {
    noParams p;
    if (Error err = decodeParams(params, p)) return err;
    // A starting value only; both branches below replace it.
    Result<nettest::Report> report = base::NewError("no report");
    if (config.NetworkTest) {
      report = config.NetworkTest(ctx, refresh);
    } else {
      // The daemon wraps its report in a "network" member. It is unwrapped here, so the page gets
      // the same shape as from the NetworkTest hook.
      networkAnswer answer;
      const connector::Client daemon(base::JoinPath(config.DataDir, "connect/control.sock"));
      json::OrderedValue body = json::OrderedValue::object();
      body["refresh"] = refresh;
      if (Error err = daemon.exchange(ctx, "network", body, answer)) {
        report = err;
      } else {
        report = answer.Network;
      }
    }
    // A failing hook and a failed exchange with the daemon give the same answer; the cause is not
    // passed on.
    if (!report.ok()) return api::MakeError("network_test_unavailable", "the network test is unavailable");
    return json::ToValue(*report);
  };
}

api::Handler portsList(const Config& config) {
  return [config](const base::Context& ctx, const api::Caller&, const std::string& params) -> Result<json::OrderedValue> {
    noParams p;
    if (Error err = decodeParams(params, p)) return err;
    return snapshot(portStore(config).List(ctx, &detectorOf(config)));
  };
}

api::Handler portsUpsert(const Config& config) {
  return [config](const base::Context& ctx, const api::Caller&, const std::string& params) -> Result<json::OrderedValue> {
    ports::Input input;
    if (Error err = decodeParams(params, input)) return err;
    // The input is only decoded here. Conflicts and missing confirmation are found by the store,
    // and snapshot turns them into codes.
    return snapshot(portStore(config).Upsert(ctx, &detectorOf(config), input));
  };
}

api::Handler portsDelete(const Config& config) {
  return [config](const base::Context& ctx, const api::Caller&, const std::string& params) -> Result<json::OrderedValue> {
    idParams p;
    if (Error err = decodeParams(params, p)) return err;
    const ports::Store store = portStore(config);
    // Only the error is looked at, not the bool. An unknown id arrives as an error and becomes
    // "bad_request".
    if (Result<bool> deleted = store.Delete(ctx, p.ID); !deleted.ok()) return portError(deleted.error());
    // Delete yields no snapshot, so the list is read afterwards to answer in the same form as the
    // other port methods.
    return snapshot(store.List(ctx, &detectorOf(config)));
  };
}

api::Handler portsDSMSet(const Config& config) {
  return [config](const base::Context& ctx, const api::Caller&, const std::string& params) -> Result<json::OrderedValue> {
    dsmSetParams p;
    if (Error err = decodeParams(params, p)) return err;
    return snapshot(portStore(config).SetDSM(ctx, &detectorOf(config), p.ID, p.Enabled, p.ConfirmExposure));
  };
}

// A RequestHandler rather than a Handler, because it needs the request's headers: the caller's own
// DSM session is what the settings are read with.
api::RequestHandler externalGet(const Config& config) {
  return [config](const base::Context& ctx, const api::Caller&, const api::Request& r,
                  const std::string& params) -> Result<json::OrderedValue> {
    noParams p;
    if (Error err = decodeParams(params, p)) return err;
    const std::string cookie(r.header["Cookie"]);
    const std::string token(r.header["X-SYNO-TOKEN"]);
    if (config.ExternalGet) return config.ExternalGet(ctx, cookie, token);
    // One answer for a failed detection, an unusable port and a failed read, so the page cannot
    // tell them apart.
    const Error unavailable = api::MakeError("external_unavailable", "DSM external settings could not be read");
    // DSM's own web server on the HTTP port its settings name: the session goes to no other
    // program, whatever listens on a port DSM once used.
    Result<ports::DSMPorts> dsm = detectorOf(config).Detect(ctx);
    // This must stay ahead of the read below, which sends the cookie and token: without a port
    // between 1 and 65535 nothing is sent.
    if (!dsm.ok() || dsm->HTTP < 1 || dsm->HTTP > 65535) return unavailable;
    Result<dsmexternal::External> external =
        dsmexternal::ReadExternal(ctx, "http://127.0.0.1:" + std::to_string(dsm->HTTP), cookie, token);
    if (!external.ok()) return unavailable;
    return json::ToValue(*external);
  };
}

}  // namespace appentry
