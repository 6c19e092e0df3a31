// The named-tunnel commands of the `cloudflared` stand-in: login, create, route dns and delete
// against the account file the scenario names (account.h), and the checks before a named
// tunnel runs from its configuration and credentials. The commands write their messages to
// standard error and return the exit status. One command per process.
#pragma once

#include <string>

#include "base/result.h"
#include "standins/cloudflared/config.h"
#include "standins/cloudflared/tunnel.h"

namespace cloudflared_standin {

// `tunnel login`: prints the login URL, then waits (polling every 20 ms) for $HOME/login-approved
// (its bytes become $HOME/.cloudflared/cert.pem; an empty file gives the account's genuine
// certificate) or $HOME/login-refused (exit 1). An existing certificate ends it at once with
// status 0, SIGTERM or SIGINT with status 1.
int Login(const std::string& home, const Scenario& scenario);

// `tunnel --origincert CERT create --credentials-file FILE NAME`.
int Create(const Scenario& scenario, const std::string& cert, const std::string& credentials_file,
           const std::string& name);

// `tunnel --origincert CERT route dns TUNNELID HOST`.
int RouteDns(const Scenario& scenario, const std::string& cert, const std::string& tunnel_id,
             const std::string& host);

// `tunnel --origincert CERT delete TUNNELID`.
int Delete(const Scenario& scenario, const std::string& cert, const std::string& tunnel_id);

// Before `tunnel ... --config CONFIG ... run --credentials-file CREDS TUNNELID`: the parsed
// configuration when it names this tunnel and these credentials, the credentials name this
// tunnel, and (with an account in the scenario) the account holds the tunnel with the same
// secret under the same account id. Otherwise an error saying what differs; what only the edge
// would find out (an unknown tunnel, another secret) has the edge's refusal as its code.
base::Result<NamedConfig> CheckNamedRun(const Scenario& scenario, const std::string& config_path,
                                        const std::string& credentials_file, const std::string& tunnel_id);

}  // namespace cloudflared_standin
