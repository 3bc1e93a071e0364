// The "same fact?" decision on its own: texts and a given cosine in, a
// decision and its reason out. Each row says why it decides as it does.
#include <gtest/gtest.h>

#include "lifecycle/lifecycle.h"

namespace mnemora {
namespace {

struct Case {
  const char* why;
  const char* older;
  const char* newer;
  double cosine;
  FactMatch expected;
  const char* reasonHas;  // a part of the reason, "" to skip
};

const Case kCases[] = {
    // Restatements: the same words, other order, inflection or function words.
    {"reworded with function words", "The user prefers tea in the morning.",
     "In the morning, the user prefers to have tea.", 0.95, FactMatch::Same, "reworded"},
    {"possessive and inflection", "The Orvik staging API runs on port 8081.", "Orvik's staging API runs on port 8081.",
     0.96, FactMatch::Same, ""},
    {"the same time written two ways", "Choir practice is on Mondays at 19:00.", "Choir practice is every Monday at 7 pm.",
     0.93, FactMatch::Same, ""},
    {"a number in words and in digits", "The user drinks two glasses of milk a day.",
     "The user drinks 2 glasses of milk a day.", 0.97, FactMatch::Same, ""},
    {"ideographic numerals and digits", "每周二下午三点开组会。", "每周二下午3点开组会。", 0.95, FactMatch::Same, ""},

    // Updates: the new text says the fact changed; only what follows the cue differs.
    {"'now' with a new value", "The Velmor cache listens on port 6380.", "The Velmor cache now listens on port 6390.",
     0.90, FactMatch::Update, "now"},
    {"'moved' below the plain threshold", "The design review is on May 4.", "The design review moved to May 11.", 0.80,
     FactMatch::Update, "moved"},
    {"a leading correction that changes only a value", "The user's flight lands at 14:10.",
     "Actually, the user's flight lands at 16:40, not 14:10.", 0.82, FactMatch::Update, "Actually"},
    {"ideographic cue", "用户住在成都。", "用户现在搬到了重庆。", 0.80, FactMatch::Update, ""},

    // Different facts in the same words.
    {"another person", "Mara's dentist appointment is on March 3 at 10am.",
     "Jonas's dentist appointment is on March 5 at 2pm.", 0.92, FactMatch::Different, "Mara"},
    {"another qualifier", "The staging database runs on host db-stg-04.",
     "The production database runs on host db-prd-04.", 0.95, FactMatch::Different, "staging"},
    {"a qualifier added", "Oren's mother is allergic to latex.", "Oren's mother-in-law is allergic to latex.", 0.97,
     FactMatch::Different, "adds"},
    {"a qualifier dropped", "The user's partner takes 20 mg of citalopram.", "The user takes 20 mg of citalopram.", 0.95,
     FactMatch::Different, "drops"},
    {"who owes whom", "The user owes Tariq 30 dollars.", "Tariq owes the user 30 dollars.", 0.95,
     FactMatch::Different, "roles swapped"},
    {"who owes whom, with a cue", "Tariq owes the user 30 dollars.", "The user now owes Tariq 45 dollars.", 0.88,
     FactMatch::Different, "roles swapped"},
    {"another project, ideographs", "云杉项目的上线日期是6月3日。", "松柏项目的上线日期是6月3日。", 0.99,
     FactMatch::Different, ""},
    {"a relative added, ideographs", "用户每天早上吃一片维生素。", "用户的母亲每天早上吃一片维生素。", 0.99,
     FactMatch::Different, "adds"},
    {"too far apart whatever the words", "The user likes jazz.", "The user now likes jazz.", 0.60,
     FactMatch::Different, "not alike"},

    // Unclear: both are kept and the host may decide.
    {"a value differs with no cue", "Locker 12 has the code 4412.", "Locker 13 has the code 4449.", 0.96,
     FactMatch::Unsure, "value differs"},
    {"a cue, but about something else", "The backend standup is at 9:00.", "The frontend standup moved to 9:30.", 0.85,
     FactMatch::Unsure, "something else"},
    {"a leading correction that names someone new", "Ilse's train leaves at 8:15.",
     "Actually, Bruno's train leaves at 8:45.", 0.85, FactMatch::Unsure, "correction"},
    {"negation differs", "The user eats fish.", "The user does not eat fish.", 0.93, FactMatch::Unsure, "negates"},
    {"a value differs with no cue, ideographs", "会议室的门禁密码是1234。", "会议室的门禁密码是5678。", 0.97,
     FactMatch::Unsure, "value differs"},
    {"a cue about someone else, ideographs", "张伟的项目会议在周三。", "李娜的项目会议改到周四。", 0.90,
     FactMatch::Unsure, "something else"},
    {"alike below the threshold, no cue", "The user enjoys hiking in the Alps.", "The user enjoys cycling in the Alps.",
     0.85, FactMatch::Unsure, "no sign"},
};

TEST(SameFact, DecidesEachKindOfPair) {
  for (const Case& c : kCases) {
    const FactDecision d = sameFact(c.older, c.newer, c.cosine, kSupersedeThreshold);
    EXPECT_EQ(factMatchName(d.match), std::string(factMatchName(c.expected))) << c.why << ": " << d.reason;
    EXPECT_NE(d.reason.find(c.reasonHas), std::string::npos) << c.why << ": " << d.reason;
    EXPECT_EQ(factMerges(d.match), c.expected == FactMatch::Same || c.expected == FactMatch::Update) << c.why;
  }
}

TEST(SameFact, TheThresholdBoundsBothPaths) {
  const char* a = "The Velmor cache listens on port 6380.";
  // Without a cue the cosine must exceed the threshold itself.
  EXPECT_EQ(sameFact(a, a, 0.9, 0.9).match, FactMatch::Unsure);
  EXPECT_EQ(sameFact(a, a, 0.9000001, 0.9).match, FactMatch::Same);
  // A cue lowers the bar by the margin, and no further.
  const char* b = "The Velmor cache now listens on port 6390.";
  EXPECT_EQ(sameFact(a, b, 0.9 - kFactCueMargin, 0.9).match, FactMatch::Different);
  EXPECT_EQ(sameFact(a, b, 0.9 - kFactCueMargin + 1e-6, 0.9).match, FactMatch::Update);
  // A threshold of 1 or more merges nothing.
  EXPECT_FALSE(factMerges(sameFact(a, b, 1.0, 2.0).match));
  EXPECT_FALSE(factMerges(sameFact(a, a, 1.0, 1.0).match));
}

TEST(SameFact, OddInputDecidesWithoutFailing) {
  // Overlong forms of ASCII letters, numbers too large for an hour or an int.
  for (const char* t : {"", " ", "\xff\xfe", "。。。", "'s", "n't", "1,2,3", "a-b-c", "十十十", "2pm pm am", "\xe4\xb8",
                        "\xc1\x81\xc1\x81 ok", "1235552030 pm", "九九九九九九九九九九九九九九九九九九"}) {
    const FactDecision d = sameFact(t, "The user now lives in Oslo.", 0.95, 0.9);
    EXPECT_FALSE(d.reason.empty()) << t;
    sameFact("The user now lives in Oslo.", t, 0.95, 0.9);
    sameFact(t, t, 0.95, 0.9);
  }
  // Empty texts say nothing that differs: identical, so the same.
  EXPECT_EQ(sameFact("", "", 0.95, 0.9).match, FactMatch::Same);
}

TEST(SameFact, ValuesOnlyDifferences) {
  struct Row {
    const char* older;
    const char* newer;
    bool valuesOnly;
  };
  const Row rows[] = {
      {"storage unit 2 has the code 4074", "storage unit 3 has the code 4111", true},
      {"会议室A的门禁密码是1234", "会议室A的门禁密码是5678", true},
      {"storage unit 2 has the code 4074", "storage unit 2 now has the code 4111", false},  // an update
      {"storage unit 2 has the code 4074", "garage unit 2 has the code 4111", false},       // another word
      {"storage unit 2 has the code 4074", "storage unit 2 has the code 4074", false},      // nothing differs
  };
  for (const Row& r : rows) EXPECT_EQ(differOnlyInValues(r.older, r.newer), r.valuesOnly) << r.older << " / " << r.newer;
}

}  // namespace
}  // namespace mnemora
