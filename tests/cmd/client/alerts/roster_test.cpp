// The roster watcher against the real parts: the employee table of a private PostgreSQL loaded
// with the seed, keyword replies published on a private mosquitto and routed by the SMS manager,
// and the welcome texts sent through the gateway stand-in over HTTPS.
#include "cmd/client/alerts/roster.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/site/site.hpp"

namespace {

using namespace std::chrono_literals;
using alerts::kWelcomeText;
using mqtttest::eventually;
using testsupport::kStranger;

// Seeded employees: Maja and Chidi active and welcomed, Jonas active and never welcomed.
constexpr const char* kMaja = testsupport::kMajaPhone;
constexpr const char* kChidi = testsupport::kChidiPhone;
constexpr const char* kJonas = testsupport::kJonasPhone;

// One test's surroundings: the site, and the watcher under test with a short period.
class Roster : public testsupport::Site {
 protected:
  // Prepares the database with `setup`, then runs body with the watcher running; cancels the
  // watcher afterwards and checks that it ends.
  template <class F>
  void run(const std::string& setup, F body) {
    // Every write of an employee's active flag, kept to tell a repeated write from none.
    const std::string counting =
        "CREATE TABLE active_writes (employee uuid);"
        "CREATE FUNCTION count_active_write() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN INSERT INTO active_writes VALUES (NEW.id); RETURN NEW; END $$;"
        "CREATE TRIGGER active_write AFTER UPDATE OF active ON public.employees "
        "FOR EACH ROW EXECUTE FUNCTION count_active_write();";
    runSite(counting + setup, [&]() -> task::Task<> {
      const auto scope = task::Scope::root();
      watcher = std::make_unique<alerts::RosterWatcher>(logger, *store, sms, scope, settings);
      task::Event ended;
      auto watch = [](alerts::RosterWatcher& w, task::Event e) -> task::Task<> {
        co_await w.Run();
        e.set();
      };
      task::spawn("test", watch(*watcher, ended));
      co_await body();
      scope.cancel();
      EXPECT_TRUE(co_await eventually([&] { return ended.is_set(); }, 10s))
          << "the watcher ends with its scope";
      watcher.reset();
    });
  }

  // The employee's flags as "active/initialized", e.g. "t/f"; nothing for an unknown number.
  [[nodiscard]] std::optional<std::string> flags(const std::string& number) const {
    return scalar(
        "SELECT active::text || '/' || initialized::text FROM public.employees "
        "WHERE country_code || phone = '" +
        number + "'");
  }
  [[nodiscard]] std::string activeWrites(const std::string& number) const {
    return scalar(
               "SELECT count(*) FROM active_writes w JOIN public.employees e "
               "ON e.id = w.employee WHERE e.country_code || e.phone = '" +
               number + "'")
        .value_or("?");
  }
  task::Task<bool> flagsBecome(const std::string& number, const std::string& want) {
    co_return co_await eventually([&] { return flags(number) == want; }, 15s);
  }

  // Lets several polls pass.
  task::Task<> somePolls() {
    (void)co_await task::sleep(task::Scope::root(), 6 * settings.poll_period);
  }

  alerts::RosterSettings settings{100ms};
  std::unique_ptr<alerts::RosterWatcher> watcher;
};

// An active employee never welcomed gets the welcome text once and is marked initialized; those
// welcomed before get nothing, and an employee added later is welcomed at a later poll.
TEST_F(Roster, ActiveEmployeesAreWelcomedOnce) {
  run("", [&]() -> task::Task<> {
    EXPECT_TRUE(co_await eventually([&] { return !sentTo(kJonas).empty(); }, 15s));
    EXPECT_TRUE(co_await flagsBecome(kJonas, "true/true"));
    EXPECT_EQ(sentTo(kJonas), std::vector<std::string>{kWelcomeText});
    EXPECT_EQ(std::string(kWelcomeText),
              "Welcome to the Corvanta Alerts System.  \n\tReply QUIT or STOP to cease alert "
              "message delivery.");
    // The record follows the gateway's answer, which comes after the stand-in recorded the text.
    const std::string welcomed =
        "level=INFO msg=\"Alert Manager\" \"Sending Welcome to\"=+491715550103\n";
    EXPECT_TRUE(co_await eventually([&] { return sink->count({welcomed}) > 0; }, 15s));
    EXPECT_EQ(sink->count({welcomed}), 1u) << sink->all();

    sql("INSERT INTO public.employees (id, last_name, first_name, country_code, phone, active, "
        "can_ack, initialized) VALUES ('5e6f7a8b-9c0d-4e1f-2a3b-4c5d6e7f8091', 'Park', 'Mina', "
        "'+1', '7015550106', true, false, false)");
    EXPECT_TRUE(co_await eventually([&] { return !sentTo("+17015550106").empty(); }, 15s));
    co_await somePolls();
    EXPECT_EQ(sentTo("+17015550106"), std::vector<std::string>{kWelcomeText});
    EXPECT_EQ(sentTo(kJonas).size(), 1u);
    EXPECT_EQ(sentCount(), 2u) << "nobody else is welcomed";
    EXPECT_EQ(flags("+17015550106"), "true/true");
    EXPECT_EQ(sink->count({"level=ERROR"}), 0u) << sink->all();
  });
}

// An inactive new employee gets nothing. Joining by keyword marks it active and initialized
// without a welcome; made active in the table it is welcomed at the next poll.
TEST_F(Roster, InactiveEmployeesAreWelcomedOnlyWhenMadeActiveInTheTable) {
  constexpr const char* kByKeyword = "+17015550107";
  constexpr const char* kByTable = "+17015550108";
  const std::string setup =
      "INSERT INTO public.employees (id, last_name, first_name, country_code, phone, active, "
      "can_ack, initialized) VALUES "
      "('6f7a8b9c-0d1e-4f2a-3b4c-5d6e7f809102', 'Ito', 'Ken', '+1', '7015550107', false, true, "
      "false), "
      "('7a8b9c0d-1e2f-4a3b-4c5d-6e7f80910213', 'Diaz', 'Rosa', '+1', '7015550108', false, true, "
      "false)";
  run(setup, [&]() -> task::Task<> {
    co_await somePolls();
    EXPECT_TRUE(sentTo(kByKeyword).empty());
    EXPECT_TRUE(sentTo(kByTable).empty());

    co_await reply(kByKeyword, "resume");
    EXPECT_TRUE(co_await flagsBecome(kByKeyword, "true/true"));
    sql("UPDATE public.employees SET active = true WHERE phone = '7015550108'");
    EXPECT_TRUE(co_await eventually([&] { return !sentTo(kByTable).empty(); }, 15s));
    co_await somePolls();
    EXPECT_TRUE(sentTo(kByKeyword).empty()) << "joining by keyword brings no welcome";
    EXPECT_EQ(sentTo(kByTable), std::vector<std::string>{kWelcomeText});
    EXPECT_EQ(flags(kByTable), "true/true");
  });
}

// Keywords change the active flag only when it differs in the latest poll, from a known number
// only; nothing is ever answered. Chidi's keywords serve as a barrier: the SMS manager and the
// watcher each take replies one at a time, so once Chidi's flag has flipped, the keyword before
// it has been carried out. No poll comes by the period: every keyword is followed by one.
TEST_F(Roster, KeywordsSwitchTheActiveFlagOnlyWhenItChanges) {
  settings.poll_period = 60s;
  struct Step {
    const char* from;
    const char* body;
    const char* flags;   // Maja's flags afterwards
    const char* writes;  // writes of Maja's active flag so far
  };
  const std::vector<Step> steps = {
      {kMaja, "stop", "false/true", "1"},  {kMaja, "STOP", "false/true", "1"},
      {kMaja, "Quit", "false/true", "1"},  {kMaja, "start", "true/true", "2"},
      {kMaja, "RESUME", "true/true", "2"}, {kStranger, "stop", "true/true", "2"},
      {kMaja, "QUIT", "false/true", "3"},  {kMaja, "resume", "true/true", "4"},
  };
  run("", [&]() -> task::Task<> {
    bool chidiActive = true;
    for (const auto& s : steps) {
      co_await reply(s.from, s.body);
      co_await reply(kChidi, chidiActive ? "stop" : "start");
      chidiActive = !chidiActive;
      EXPECT_TRUE(co_await flagsBecome(kChidi, chidiActive ? "true/true" : "false/true")) << s.body;
      EXPECT_EQ(flags(kMaja), s.flags) << s.from << " " << s.body;
      EXPECT_EQ(activeWrites(kMaja), s.writes) << s.from << " " << s.body;
    }
    EXPECT_TRUE(sentTo(kMaja).empty());
    EXPECT_TRUE(sentTo(kStranger).empty());
    EXPECT_EQ(sink->count({"level=ERROR"}), 0u) << sink->all();
  });
}

// A keyword is taken while a poll's welcomes go out: with twenty new employees and a gateway
// that takes a while per text, the welcomes last far longer than the SMS manager waits to hand a
// keyword over. Maja's STOP, sent while they go out, makes her inactive without any answer, and
// every new employee is still welcomed once.
TEST_F(Roster, AKeywordIsTakenWhileManyWelcomesGoOut) {
  constexpr int kNew = 20;
  std::string setup;
  for (int i = 0; i < kNew; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "d0000000-0000-4000-8000-%012d", i);
    setup += "INSERT INTO public.employees (id, last_name, first_name, country_code, phone, "
             "active, can_ack, initialized) VALUES ('" +
             std::string(id) + "', 'New', 'No" + std::to_string(i) + "', '+1', '70155503" +
             std::to_string(10 + i) + "', true, false, false);";
  }
  smsSettings.handover_limit = 1s;
  smsgateway::Faults slow;
  slow.delay = 100ms;  // every answer of the gateway: a text takes two of them
  gateway->setFaults(slow);
  run(setup, [&]() -> task::Task<> {
    CO_ASSERT_TRUE(co_await eventually([&] { return sentCount() >= 1; }, 15s));
    co_await reply(kMaja, "STOP");
    EXPECT_TRUE(co_await flagsBecome(kMaja, "false/true"));
    EXPECT_LT(sentCount(), kNew + 1u) << "the keyword was taken before the welcomes were all out";
    EXPECT_TRUE(co_await eventually([&] { return sentCount() == kNew + 1u; }, 30s))
        << sentCount();
    EXPECT_TRUE(sentTo(kMaja).empty());
    EXPECT_EQ(sentTo("+17015550310"), std::vector<std::string>{kWelcomeText});
    EXPECT_EQ(sink->count({"level=ERROR"}), 0u) << sink->all();
  });
}

// A welcome the gateway refuses leaves the employee initialized and is not sent again; both the
// failure and the welcome are logged.
TEST_F(Roster, AFailedWelcomeIsLoggedAndNotRepeated) {
  smsgateway::Faults refuse;
  refuse.create_status = 500;
  gateway->setFaults(refuse);
  run("", [&]() -> task::Task<> {
    const std::string sending =
        "level=INFO msg=\"Alert Manager\" \"Sending Welcome to\"=+491715550103\n";
    EXPECT_TRUE(co_await eventually([&] { return sink->count({sending}) == 1; }, 15s));
    EXPECT_EQ(sink->count({"level=ERROR msg=\"Alert Manager\" \"Send Welcome SMS to +491715550103 "
                           "(Schneider, Jonas)\"="}),
              1u)
        << sink->all();
    EXPECT_EQ(flags(kJonas), "true/true");
    gateway->setFaults({});
    co_await somePolls();
    EXPECT_TRUE(sentTo(kJonas).empty());
    EXPECT_EQ(sink->count({sending}), 1u);
  });
}

// An employee whose initialized flag cannot be set is not welcomed, and is tried again at every
// poll until the flag is set.
TEST_F(Roster, AnEmployeeThatCannotBeMarkedIsTriedAgain) {
  const std::string refuse =
      "CREATE FUNCTION refuse_mark() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'marks refused'; END $$;"
      "CREATE TRIGGER refuse_mark BEFORE UPDATE OF initialized ON public.employees "
      "FOR EACH ROW EXECUTE FUNCTION refuse_mark();";
  run(refuse, [&]() -> task::Task<> {
    const std::string failed =
        "level=ERROR msg=\"Alert Manager\" \"Handle Employees Set Initialized\"=";
    EXPECT_TRUE(co_await eventually(
        [&] {
          return sink->count({failed, "marks refused"}) >= 2;
        },
        15s))
        << sink->all();
    EXPECT_TRUE(sentTo(kJonas).empty());
    sql("DROP TRIGGER refuse_mark ON public.employees");
    EXPECT_TRUE(co_await eventually([&] { return !sentTo(kJonas).empty(); }, 15s));
    EXPECT_EQ(flags(kJonas), "true/true");
    co_await somePolls();
    EXPECT_EQ(sentTo(kJonas).size(), 1u);
  });
}

// The roster keeps every number an employee had: after a change of phone, a keyword from the old
// number still reaches the employee, and one from the new number is known at the next poll.
TEST_F(Roster, AnEmployeeIsFoundUnderEveryNumberItHad) {
  constexpr const char* kNewNumber = "+17015550199";
  run("", [&]() -> task::Task<> {
    co_await somePolls();
    sql("UPDATE public.employees SET phone = '7015550199' WHERE phone = '7015550101'");
    co_await somePolls();
    co_await reply(kMaja, "stop");
    EXPECT_TRUE(co_await flagsBecome(kNewNumber, "false/true"));
    co_await reply(kNewNumber, "start");
    EXPECT_TRUE(co_await flagsBecome(kNewNumber, "true/true"));
    EXPECT_TRUE(sentTo(kNewNumber).empty());
  });
}

}  // namespace
