/*
 * Exercises the port settings store against real files: each test gets its own temporary directory
 * holding DSM.json, which the detector reads, and ports.json, which the store reads and replaces.
 * A typical test writes one or both files, calls Upsert, SetDSM or Delete, then checks the
 * returned snapshot or lists again. The revision serves as a count of successful saves, so a lost
 * or half-made edit shows up as a wrong number. The later tests put the same calls under threads,
 * stopped writers, a full disk and separate processes.
 */
#include "ports/store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/crash.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace ports {
namespace {

const base::Context kBg = base::Context::Background();

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : store(dir.path(), Running), dsm(dir.path() + "/DSM.json") {
    WriteDSM(R"({"mainApp":"DSM","version":1,"port":5000,"ssl":{"port":5001},"directAccess":false})");
  }
  // The stream is a temporary, so the file is flushed and closed by the end of the statement and
  // the next Detect sees all of it.
  void WriteDSM(const std::string& content) { std::ofstream(dir.path() + "/DSM.json") << content; }
  // The inner braces close the stream before the mode is set. chmod is used because the mode a new
  // file gets depends on the umask, and the store refuses a settings file with mode 0640.
  void WritePorts(const std::string& content, mode_t mode = 0600) {
    { std::ofstream(dir.path() + "/ports.json") << content; }
    ::chmod((dir.path() + "/ports.json").c_str(), mode);
  }
  std::string Ports() const { return testing_support::ReadFile(dir.path() + "/ports.json"); }
  // With the defaults this is a new, disabled entry: an empty ID asks Upsert to create one, while
  // a filled ID must name an entry that exists.
  Input In(const std::string& name, int port, bool enabled = false, bool confirm = false, std::string id = "") {
    Input i;
    i.ID = std::move(id);
    i.Name = name;
    i.Protocol = "tcp";
    i.Port = port;
    i.Enabled = enabled;
    i.ConfirmExposure = confirm;
    return i;
  }
  // Must stay the first member: members are built in declaration order, and both the store and the
  // detector take their paths from it.
  testing_support::TempDir dir;
  Store store;
  DatastoreDetector dsm;
};

TEST_F(StoreTest, NoSettingsFileListsTheDefaults) {
  // No ports.json exists yet, so the revision is 0 and just the two DSM entries appear. Both are
  // disabled, which is why the plan has no mappings although detection is ready.
  auto s = store.List(kBg, &dsm);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(json::Encode(*s),
            R"({"entries":[{"id":"dsm-http","name":"DSM HTTP","protocol":"http","port":5000,"source":"dsm","enabled":false,"state":"disabled"},)"
            R"({"id":"dsm-https","name":"DSM HTTPS","protocol":"https","port":5001,"source":"dsm","enabled":false,"state":"disabled"}],)"
            R"("detection":"ready","mappingState":"pending-provider","revision":0,"plan":{"mappings":[]}})");
}

TEST_F(StoreTest, DetectionReadsOnlyItsKeysAndRefusesBadFiles) {
  EXPECT_EQ(dsm.Detect(kBg)->HTTPS, 5001);
  // Leaves out mainApp and adds keys the detector has no use for, one of them null; none of this
  // may stop the ports from being read.
  WriteDSM(R"({"fqdn":null,"https":{"compression":false},"port":80,"ssl":{"port":443,"redirect":false},"version":1})");
  EXPECT_EQ(dsm.Detect(kBg)->HTTP, 80);
  // Each content breaks one rule: equal HTTP and HTTPS ports, another mainApp, version 2, port 0,
  // text after the object, and a well-formed object of more than 70000 bytes.
  for (const std::string& bad : {std::string(R"({"version":1,"port":5000,"ssl":{"port":5000}})"),
                                 std::string(R"({"mainApp":"other","version":1,"port":5000,"ssl":{"port":5001}})"),
                                 std::string(R"({"version":2,"port":5000,"ssl":{"port":5001}})"),
                                 std::string(R"({"version":1,"port":0,"ssl":{"port":5001}})"),
                                 std::string(R"({"version":1,"port":5000,"ssl":{"port":5001}} x)"),
                                 std::string(R"({"version":1,"port":5000,"ssl":{"port":5001},"pad":")") + std::string(70000, 'a') + "\"}"}) {
    WriteDSM(bad);
    auto r = dsm.Detect(kBg);
    ASSERT_FALSE(r.ok()) << bad.substr(0, 60);
    EXPECT_EQ(r.error(), ErrNotDetected);
    // A failed detection does not fail List. The entry stays visible without a port, so nothing
    // stale can reach the plan.
    auto s = store.List(kBg, &dsm);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->Detection, "needs-attention");
    EXPECT_EQ(s->Entries[0].State, "needs-attention");
    EXPECT_FALSE(s->Entries[0].Port.has_value());
    EXPECT_TRUE(s->Plan.Mappings.empty());
  }
  std::filesystem::remove(dir.path() + "/DSM.json");
  EXPECT_FALSE(dsm.Detect(kBg).ok());
  // This content is acceptable by itself, so the refusal below comes from DSM.json being a
  // symbolic link.
  WriteDSM(R"({"version":1,"port":5000,"ssl":{"port":5001}})");
  std::filesystem::rename(dir.path() + "/DSM.json", dir.path() + "/real.json");
  std::filesystem::create_symlink(dir.path() + "/real.json", dir.path() + "/DSM.json");
  EXPECT_FALSE(dsm.Detect(kBg).ok());
}

TEST_F(StoreTest, BadSettingsFilesMakeEveryOperationFailAndStayUntouched) {
  const std::string id = "custom-0123456789abcdef0123456789abcdef";
  const std::string entry = R"({"id":")" + id + R"(","name":"x","protocol":"tcp","port":22,"enabled":false,"confirmed":false})";
  std::string many = R"({"schema":1,"dsmHTTP":false,"dsmHTTPS":false,"revision":1,"custom":[)";
  // Builds 65 entries, one above the limit of 64. IDs and ports are all different, so the count
  // alone is wrong: i = 7 gives 30 zeros followed by "07", the 32 digits an ID needs, and port
  // 1007.
  for (int i = 0; i < 65; ++i) {
    if (i) many += ",";
    many += R"({"id":"custom-)" + std::string(30, '0') + (i < 10 ? "0" : "") + std::to_string(i) +
            R"(","name":"x","protocol":"tcp","port":)" + std::to_string(1000 + i) + R"(,"enabled":false,"confirmed":false})";
  }
  many += "]}";
  // The first case has good content and fails for its mode alone; the same text with mode 0600
  // loads at the end of the test.
  struct Case {
    std::string content;
    mode_t mode;
  } cases[] = {
      {R"({"schema":1,"dsmHTTP":false,"dsmHTTPS":false,"revision":1,"custom":[]})", 0640},
      {R"({"schema":1,"dsmHTTP":false,"dsmHTTPS":false,"revision":1,"custom":null})", 0600},
      {R"({"schema":1,"dsmHTTP":false,"dsmHTTPS":false,"revision":1,"custom":[],"x":1})", 0600},
      {R"({"schema":1,"dsmHTTP":false,"dsmHTTPS":false,"revision":1,"custom":[)" + entry + "," + entry + "]}", 0600},
      {R"({"schema":1,"dsmHTTP":false,"dsmHTTPS":false,"revision":1,"custom":[{"id":"custom-XYZ","name":"x","protocol":"tcp","port":22,"enabled":false,"confirmed":false}]})", 0600},
      {R"({"schema":1,"dsmHTTP":false,"dsmHTTPS":false,"revision":1,"custom":[{"id":")" + id + R"(","name":"x","protocol":"tcp","port":22,"enabled":true,"confirmed":false}]})", 0600},
      {many, 0600},
      {std::string(70000, ' ') + "{}", 0600},
      // Required keys are never filled with defaults.
      {"{}", 0600},
      {R"({"schema":1,"dsmHTTP":true,"dsmHTTPS":false,"revision":3})", 0600},
      {R"({"dsmHTTP":false,"dsmHTTPS":false,"revision":1,"custom":[]})", 0600},
  };
  // The arguments would pass the store's other checks or fail with a different error, so
  // ErrUnavailable can come from the file alone. Comparing the whole text afterwards proves that
  // no operation rewrote or repaired it.
  for (const Case& c : cases) {
    WritePorts(c.content, c.mode);
    EXPECT_EQ(store.List(kBg, &dsm).error(), ErrUnavailable) << c.content.substr(0, 80);
    EXPECT_EQ(store.Upsert(kBg, &dsm, In("svc", 2222)).error(), ErrUnavailable);
    EXPECT_EQ(store.SetDSM(kBg, &dsm, "dsm-http", false, false).error(), ErrUnavailable);
    EXPECT_EQ(store.Delete(kBg, id).error(), ErrUnavailable);
    EXPECT_EQ(Ports(), c.content);
  }
  WritePorts(R"({"schema":1,"dsmHTTP":false,"dsmHTTPS":false,"revision":1,"custom":[]})");
  EXPECT_TRUE(store.List(kBg, &dsm).ok());
}

TEST_F(StoreTest, UpsertRules) {
  EXPECT_EQ(store.Upsert(kBg, &dsm, In(" padded", 2222)).error(), ErrInvalid);
  EXPECT_EQ(store.Upsert(kBg, &dsm, In("bad\x01", 2222)).error(), ErrInvalid);
  EXPECT_EQ(store.Upsert(kBg, &dsm, In(std::string(81, 'a'), 2222)).error(), ErrInvalid);
  // The longest name allowed, 80 characters against the 81 refused above. This save also occupies
  // port 2200 for the conflict check below.
  EXPECT_TRUE(store.Upsert(kBg, &dsm, In(std::string(80, 'a'), 2200)).ok());
  EXPECT_EQ(store.Upsert(kBg, &dsm, In("svc", 70000)).error(), ErrInvalid);
  // 5001 is the HTTPS port in the fixture's DSM.json, so a custom entry may not take it, even a
  // disabled one.
  EXPECT_EQ(store.Upsert(kBg, &dsm, In("svc", 5001)).error(), ErrConflict);
  EXPECT_EQ(store.Upsert(kBg, &dsm, In("svc", 2200)).error(), ErrConflict);
  // The ID is well formed but names no entry; Upsert refuses it and does not create an entry under
  // an ID chosen by the caller.
  EXPECT_EQ(store.Upsert(kBg, &dsm, In("svc", 2300, false, false, "custom-0123456789abcdef0123456789abcdef")).error(), ErrInvalid);
  EXPECT_EQ(store.Upsert(kBg, &dsm, In("ssh", 22, true)).error(), ErrConfirmation);

  auto made = store.Upsert(kBg, &dsm, In("ssh", 22, true, true));
  ASSERT_TRUE(made.ok());
  // Two saves have succeeded so far, the 80-character name and this one; refused calls leave the
  // revision alone.
  EXPECT_EQ(made->Revision, 2u);
  // Refers into `made`, which has to outlive the later calls that pass e.ID. A new entry is the
  // last one in the list.
  const Entry& e = made->Entries.back();
  EXPECT_EQ(e.State, "ready");
  EXPECT_EQ(made->Plan.Mappings.back(), (Mapping{e.ID, "tcp", 22, "custom", "127.0.0.1"}));
  // A new name alone keeps the confirmation; a new port needs it again.
  EXPECT_TRUE(store.Upsert(kBg, &dsm, In("secure shell", 22, true, false, e.ID)).ok());
  EXPECT_EQ(store.Upsert(kBg, &dsm, In("secure shell", 2022, true, false, e.ID)).error(), ErrConfirmation);

  WriteDSM("{}");
  EXPECT_EQ(store.Upsert(kBg, &dsm, In("web", 8080, true, true)).error(), ErrNotDetected);
  // With detection failing, this call and the next show the order of the checks: a missing
  // confirmation is reported before a missing detection.
  EXPECT_EQ(store.SetDSM(kBg, &dsm, "dsm-http", true, true).error(), ErrNotDetected);
  EXPECT_EQ(store.SetDSM(kBg, &dsm, "dsm-http", true, false).error(), ErrConfirmation);
  EXPECT_TRUE(store.SetDSM(kBg, &dsm, "dsm-http", false, false).ok());  // disabling needs neither
  EXPECT_EQ(store.SetDSM(kBg, &dsm, "dsm-ftp", false, false).error(), ErrInvalid);
}

TEST_F(StoreTest, ConflictingCustomEntryIsShownButNotPlanned) {
  // DSM starts on 8443 so that 5001 is free for the custom entry. Moving DSM to 5001 afterwards
  // creates a clash that Upsert itself would have refused.
  WriteDSM(R"({"version":1,"port":5000,"ssl":{"port":8443}})");
  ASSERT_TRUE(store.Upsert(kBg, &dsm, In("alt", 5001, true, true)).ok());
  WriteDSM(R"({"version":1,"port":5000,"ssl":{"port":5001}})");
  auto s = store.List(kBg, &dsm);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Entries.back().State, "conflict");
  EXPECT_TRUE(s->Plan.Mappings.empty());
}

TEST_F(StoreTest, SixtyFifthEntryAndDelete) {
  std::string last;
  for (int i = 0; i < 64; ++i) {
    auto s = store.Upsert(kBg, &dsm, In("svc " + std::to_string(i), 10000 + i));
    ASSERT_TRUE(s.ok());
    last = s->Entries.back().ID;
  }
  // Port 20000 is unused, as the loop took 10000 to 10063, so the refusal is for the count.
  EXPECT_EQ(store.Upsert(kBg, &dsm, In("one too many", 20000)).error(), ErrInvalid);
  EXPECT_EQ(store.Delete(kBg, "custom-short").error(), ErrInvalid);
  EXPECT_EQ(store.Delete(kBg, "custom-0123456789abcdef0123456789abcdef").error(), ErrInvalid);
  ASSERT_TRUE(store.Delete(kBg, last).ok());
  auto s = store.List(kBg, &dsm);
  EXPECT_EQ(s->Entries.size(), 2u + 63u);
  // 64 saves and one delete make 65: a delete raises the revision too, and the refused calls do
  // not. The size above is the two DSM entries plus 63 custom ones.
  EXPECT_EQ(s->Revision, 65u);
}

// Both saves must succeed, so the second writer has to wait and not fail. Had both started from
// revision 0, the result would be revision 1 with one entry missing.
TEST_F(StoreTest, ConcurrentWritersInOneProcessExcludeEachOther) {
  std::thread a([&] { EXPECT_TRUE(store.Upsert(kBg, &dsm, In("a", 2001)).ok()); });
  std::thread b([&] { EXPECT_TRUE(store.Upsert(kBg, &dsm, In("b", 2002)).ok()); });
  a.join();
  b.join();
  auto s = store.List(kBg, &dsm);
  EXPECT_EQ(s->Revision, 2u);
  EXPECT_EQ(s->Entries.size(), 4u);
}

TEST_F(StoreTest, AnEditStoppedAtAnyStepLeavesTheOldOrTheNewSettingsWhole) {
  uint64_t revision = 0;
  // Each round uses two ports, so no edit fails as a conflict: the first saves "kept" on 3002 and
  // tries "stopped" on 3003, the second uses 3004 and 3005.
  int port = 3000;
  for (const base::ReplaceStep step : testing_support::kReplaceSteps) {
    SCOPED_TRACE(static_cast<int>(step));
    port += 2;  // one for each edit, counted here: the child's own count ends with it
    auto kept = store.Upsert(kBg, &dsm, In("kept", port));
    ASSERT_TRUE(kept.ok()) << kept.error().message();
    ++revision;
    ASSERT_EQ(testing_support::StopWriterAt(step, [&] { (void)store.Upsert(kBg, &dsm, In("stopped", port + 1)); }),
              testing_support::kStoppedAtStep);
    // From kRenamed on, the new file is in place and the edit counts although its writer never
    // finished. The comparison relies on the enum values following the order of the steps.
    if (step >= base::ReplaceStep::kRenamed) ++revision;
    auto s = store.List(kBg, &dsm);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->Revision, revision);
    EXPECT_EQ(s->Entries.back().Name, step >= base::ReplaceStep::kRenamed ? "stopped" : "kept");
  }
  // Whatever the stopped writers left behind, and their lock, do not stand in the way.
  ASSERT_TRUE(store.Upsert(kBg, &dsm, In("after", 4000)).ok());
  EXPECT_EQ(store.List(kBg, &dsm)->Revision, revision + 1);
}

TEST_F(StoreTest, AFullDiskIsPortSettingsUnavailableAndKeepsTheSettings) {
  const std::string mnt = dir.path() + "/small";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  const Store small(mnt, Running);
  // The outcome comes back as a number, so each failure has its own: 11, 12 and 13, as the message
  // at the end lists them.
  enum : int { kOK = 0, kSucceeded = 11, kOtherError, kSettingsChanged };
  const int code = testing_support::OnFullDisk(
      mnt, [&] { return small.Upsert(kBg, &dsm, In("kept", 3000)).ok(); },
      [&]() -> int {
        auto s = small.Upsert(kBg, &dsm, In("lost", 3001));
        if (s.ok()) return kSucceeded;
        if (s.error().message() != "port settings unavailable") return kOtherError;
        // The failed save must leave revision 1 and the single "kept" entry, not an empty or
        // shortened file.
        auto kept = small.load();
        if (!kept.ok() || kept->Revision != 1 || kept->Custom->size() != 1) return kSettingsChanged;
        return kOK;
      });
  if (code == testing_support::kNoPrivateMount) GTEST_SKIP() << "needs a private mount namespace (root)";
  EXPECT_EQ(code, kOK) << "76 setup, 11 saved on a full disk, 12 another error, 13 settings changed";
}

TEST_F(StoreTest, TwoProcessesShareTheFileWithoutLosingAnEdit) {
  const char* editor = std::getenv("PORTS_EDITOR");
  ASSERT_NE(editor, nullptr);
  testing_support::Program writer_a(editor, {"write", dir.path(), "30", "a"}, {}, dir.path());
  testing_support::Program writer_b(editor, {"write", dir.path(), "30", "b"}, {}, dir.path());
  testing_support::Program reader(editor, {"read", dir.path(), "400"}, {}, dir.path());
  EXPECT_EQ(writer_a.Wait(std::chrono::seconds(60)).exit_code, 0);
  EXPECT_EQ(writer_b.Wait(std::chrono::seconds(60)).exit_code, 0);
  EXPECT_EQ(reader.Wait(std::chrono::seconds(60)).exit_code, 0);
  auto s = store.load();
  ASSERT_TRUE(s.ok());
  // Two writers with 30 edits each make 60, which stays below the limit of 64 entries. An edit
  // overwritten by the other process would lower both numbers. load() returns the custom entries
  // without the two from DSM.
  EXPECT_EQ(s->Revision, 60u);
  EXPECT_EQ(s->Custom->size(), 60u);
}

}  // namespace
}  // namespace ports
