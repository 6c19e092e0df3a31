// The app's demonstration connection, kept in "connection.json" of the data directory and
// changed only under "connection.lock" (a whole-file lock shared by every app process and by
// linkd's revocation). The functions are safe from any thread and any process.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "provider/fake.h"
#include "provider/runtime.h"

namespace appconn {

namespace json = base::json;

using provider::kDemoShareURL;

// The content of "connection.json".
struct connectionState {
  int Schema = 1;
  std::string Provider = "fake";
  provider::Connection Connection;

  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("schema", self.Schema, json::kRequired);
    field("provider", self.Provider, json::kRequired);
    field("connection", self.Connection, json::kRequired);
  }
};

// What the demo answers.
struct connectionView {
  std::string Provider;
  std::string State;  // "connected" or "disconnected"
  bool Simulation = true;
  std::string ShareURL;

  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("provider", self.Provider, json::kAlways);
    field("state", self.State, json::kAlways);
    field("simulation", self.Simulation, json::kAlways);
    field("shareUrl", self.ShareURL, json::kAlways);
  }
};

connectionView viewOf(const connectionState& state);

// Reads "connection.json" of `dir`: the default state when it does not exist; a regular file
// (never through a link) of at most 4,096 bytes holding one object without unknown members,
// schema 1, provider "fake", and either connected at kDemoShareURL or not connected without
// an address. Anything else is an error and the file stays as it is.
base::Result<connectionState> readConnection(const std::string& dir);

// Replaces `path` with `bytes` through a ".connection-*" file in the same directory, flushed
// and renamed; the directory is flushed too.
base::Error saveConnection(const std::string& path, const std::string& bytes);

// Under "connection.lock": reads the state, lets `change` modify it (returning whether it did,
// or an error, which is returned as it is), saves a changed state, and answers the view.
// "settings_unavailable" when the lock, the file or the save fails.
using connectionChange = std::function<base::Result<bool>(connectionState&)>;
base::Result<connectionView> withConnection(const base::Context& ctx, const std::string& dir,
                                            const connectionChange& change);

// Clears the demo connection of data directory `dir`; nothing when there is no
// "connection.json". Called by linkd when the package's access is revoked.
base::Error RevokeLegacySimulation(const std::string& dir);

}  // namespace appconn
