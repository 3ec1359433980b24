/*
 * Drives load_dotenv on real files and checks the process environment it leaves behind. The
 * fixture gives each test a directory of its own; a test writes a text there, loads it and
 * compares variables through getenv, or walks environ itself where a duplicated name has to show.
 * The environment is shared by the whole process and a variable already set wins over the file, so
 * names left by one load change the result of the next unless they are cleared in between.
 */
#include "corvexa_core/platform/dotenv/dotenv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/unprivileged.h"

// POSIX leaves the declaration of this array to the program.
extern char** environ;

namespace corvexa_core::dotenv {
namespace {

namespace fs = std::filesystem;

// Every variable a test touches has "DOTENV_T_" in its name; they are cleared
// before and after each test.
class DotenvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_test_variables();
    // Process id and test name keep runs side by side out of each other's files.
    dir_ = fs::path(::testing::TempDir()) /
           ("dotenv_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended early may have left a directory with the same process id and test name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    clear_test_variables();
    std::error_code ignored;
    // UnreadableFileThrows leaves .env without permissions, so they are given back here. The
    // error_code overload matters for tests that write no .env: the call fails for them and must
    // not throw.
    fs::permissions(dir_ / ".env", fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }

  static void clear_test_variables() {
    // Names are collected first because unsetenv changes the array that the loop is walking.
    std::vector<std::string> names;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      // Matches anywhere in the name, not just at its start: the "export prefix" case sets
      // exportDOTENV_T_C, which has to go too.
      if (name.find("DOTENV_T_") != std::string::npos) names.push_back(name);
    }
    for (const std::string& name : names) ::unsetenv(name.c_str());
  }

  std::string write(const std::string& text, const std::string& name = ".env") {
    const fs::path path = dir_ / name;
    // Binary mode passes "\r\n" and NUL bytes through as given. The temporary stream closes at the
    // end of the statement, so the file is complete before its path is returned; an earlier file
    // of that name is replaced.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // Keeps an unset variable (nullopt) apart from one set to the empty string; several tests depend
  // on the difference.
  static std::optional<std::string> env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

  fs::path dir_;
};

// One file text and what it must leave in the environment. Names missing from `expected` are not
// checked, so a variable that must stay unset has to be listed with nullopt.
struct FileCase {
  const char* name;
  std::string text;
  // Expected values; std::nullopt means the variable stays unset.
  std::map<std::string, std::optional<std::string>> expected;
};

// Expected values follow python-dotenv's parser; DOTENV_T_PRESET is set
// beforehand to "from-env".
TEST_F(DotenvTest, ReadsEachFormAsPythonDotenv) {
  // Two cases need tracing. In "expansion", the default of ${DOTENV_T_A:-${DOTENV_T_Z}} ends at
  // the first "}", so the reference gives "base" and the second "}" stays as text: "base}". In the
  // stray quote case, the quote after two backslashes counts as escaped, so the value of
  // DOTENV_T_A runs on to the opening quote of DOTENV_T_B; the x that follows makes the statement
  // malformed, and reading resumes at DOTENV_T_C.
  const FileCase cases[] = {
      {"plain",
       "DOTENV_T_A=1\nDOTENV_T_B=two words\n",
       {{"DOTENV_T_A", "1"}, {"DOTENV_T_B", "two words"}}},
      {"white space around key, = and value",
       "  DOTENV_T_A  =   spaced out  \t\n\tDOTENV_T_B=x",
       {{"DOTENV_T_A", "spaced out"}, {"DOTENV_T_B", "x"}}},
      {"export prefix",
       "export DOTENV_T_A=1\nexport\tDOTENV_T_B=2\nexportDOTENV_T_C=3\n",
       {{"DOTENV_T_A", "1"}, {"DOTENV_T_B", "2"}, {"exportDOTENV_T_C", "3"}}},
      {"comments",
       "# full line\n\n   # indented\nDOTENV_T_A=v # note\nDOTENV_T_B=v#not\n"
       "DOTENV_T_C=  # only a comment\nDOTENV_T_D=#kept\nDOTENV_T_E='q #in' # out\n"
       "DOTENV_T_F=\"q #in\"   # out\n",
       {{"DOTENV_T_A", "v"},
        {"DOTENV_T_B", "v#not"},
        {"DOTENV_T_C", ""},
        {"DOTENV_T_D", "#kept"},
        {"DOTENV_T_E", "q #in"},
        {"DOTENV_T_F", "q #in"}}},
      {"single quotes",
       "DOTENV_T_A='lit \\n \\t \\\\ \\' end'\nDOTENV_T_B='  padded  '\nDOTENV_T_C=''\n",
       {{"DOTENV_T_A", "lit \\n \\t \\ ' end"}, {"DOTENV_T_B", "  padded  "}, {"DOTENV_T_C", ""}}},
      {"double quotes",
       "DOTENV_T_A=\"a\\nb\\tc \\\"q\\\" \\\\ \\' \\x \\u00e9\"\nDOTENV_T_B=\"\\a\\b\\f\\r\\v\"\n"
       "DOTENV_T_C=\"\"\n",
       {{"DOTENV_T_A", "a\nb\tc \"q\" \\ ' \\x \\u00e9"},
        {"DOTENV_T_B", "\a\b\f\r\v"},
        {"DOTENV_T_C", ""}}},
      {"multi-line quoted values",
       "DOTENV_T_A=\"line one\nline two\"\nDOTENV_T_B='x\ny'\nDOTENV_T_C=after\n",
       {{"DOTENV_T_A", "line one\nline two"}, {"DOTENV_T_B", "x\ny"}, {"DOTENV_T_C", "after"}}},
      {"an escaped backslash before the closing quote",
       "DOTENV_T_A=\"a\\\\\"\nDOTENV_T_B=x\n",
       {{"DOTENV_T_A", "a\\"}, {"DOTENV_T_B", "x"}}},
      {"expansion",
       "DOTENV_T_A=base\nDOTENV_T_B=${DOTENV_T_A}/x\n"
       "DOTENV_T_C=\"${DOTENV_T_PRESET}-${DOTENV_T_MISSING}-${DOTENV_T_MISSING:-dflt}\"\n"
       "DOTENV_T_D='${DOTENV_T_A}'\n"
       "DOTENV_T_E=$DOTENV_T_A ${ ${DOTENV_T_A:x} ${DOTENV_T_A:-${DOTENV_T_Z}}\n"
       "DOTENV_T_PRESET=file\nDOTENV_T_F=${DOTENV_T_PRESET}\n"
       "DOTENV_T_G=${DOTENV_T_LATER}\nDOTENV_T_LATER=l\n",
       {{"DOTENV_T_A", "base"},
        {"DOTENV_T_B", "base/x"},
        {"DOTENV_T_C", "from-env--dflt"},
        {"DOTENV_T_D", "base"},
        {"DOTENV_T_E", "$DOTENV_T_A ${ ${DOTENV_T_A:x} base}"},
        {"DOTENV_T_PRESET", "from-env"},
        {"DOTENV_T_F", "from-env"},
        {"DOTENV_T_G", ""},
        {"DOTENV_T_LATER", "l"}}},
      {"key without value",
       "DOTENV_T_A\nDOTENV_T_B=${DOTENV_T_A:-d}\n",
       {{"DOTENV_T_A", std::nullopt}, {"DOTENV_T_B", ""}}},
      {"malformed lines are skipped",
       "DOTENV_T_A=1\n=novalue\nDOTENV_T_B=\"unterminated\nDOTENV_T_C=3\n"
       "DOTENV_T_D='x' junk\nDOTENV_T_E=5\n'DOTENV_T_F'=quoted key\n''=x\nDOTENV_T_G=7",
       {{"DOTENV_T_A", "1"},
        {"DOTENV_T_B", std::nullopt},
        {"DOTENV_T_C", "3"},
        {"DOTENV_T_D", std::nullopt},
        {"DOTENV_T_E", "5"},
        {"DOTENV_T_F", "quoted key"},
        {"DOTENV_T_G", "7"}}},
      {"a stray quote swallows the lines up to the next one",
       "DOTENV_T_A=\"a\\\\\" rest\nDOTENV_T_B=\"x\"\nDOTENV_T_C=1\n",
       {{"DOTENV_T_A", std::nullopt}, {"DOTENV_T_B", std::nullopt}, {"DOTENV_T_C", "1"}}},
      {"CR LF and CR line breaks",
       "DOTENV_T_A=1\r\nDOTENV_T_B=\"x\r\ny\"\r\nDOTENV_T_C=3\rDOTENV_T_D=4",
       {{"DOTENV_T_A", "1"}, {"DOTENV_T_B", "x\ny"}, {"DOTENV_T_C", "3"}, {"DOTENV_T_D", "4"}}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "DOTENV_T_A=1\n",
       {{"DOTENV_T_A", "1"}}},
      {"duplicate keys: the last wins, expansion sees the value of its time",
       "DOTENV_T_A=first\nDOTENV_T_B=${DOTENV_T_A}\nDOTENV_T_A=second\n",
       {{"DOTENV_T_A", "second"}, {"DOTENV_T_B", "first"}}},
      {"Unicode white space and text",
       "DOTENV_T_A=café 日本\u00a0\u3000\nDOTENV_T_B=x\u00a0# c\n\u00a0DOTENV_T_C=y\n",
       {{"DOTENV_T_A", "café 日本"}, {"DOTENV_T_B", "x"}, {"DOTENV_T_C", "y"}}},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases reuse the same names, and a value left by the previous case would win over the file.
    // DOTENV_T_PRESET is cleared as well, so it has to be set after this.
    clear_test_variables();
    ::setenv("DOTENV_T_PRESET", "from-env", 1);
    EXPECT_TRUE(load_dotenv(write(c.text)));
    for (const auto& [name, value] : c.expected) EXPECT_EQ(env(name), value) << name;
  }
}

TEST_F(DotenvTest, NeverOverwritesSetVariables) {
  ::setenv("DOTENV_T_SET", "kept", 1);
  ::setenv("DOTENV_T_EMPTY", "", 1);
  // A variable set to the empty string counts as set, so DOTENV_T_EMPTY stays empty.
  EXPECT_TRUE(load_dotenv(write("DOTENV_T_SET=new\nDOTENV_T_EMPTY=new\nDOTENV_T_NEW=v\n")));
  EXPECT_EQ(env("DOTENV_T_SET"), "kept");
  EXPECT_EQ(env("DOTENV_T_EMPTY"), "");
  EXPECT_EQ(env("DOTENV_T_NEW"), "v");
}

TEST_F(DotenvTest, MissingFileOrDirectoryIsNoError) {
  EXPECT_FALSE(load_dotenv((dir_ / "absent.env").string()));
  // A directory passes stat but is neither a regular file nor a FIFO, so it is treated like a
  // missing file.
  EXPECT_FALSE(load_dotenv(dir_.string()));
}

TEST_F(DotenvTest, ReportsWhetherTheFileHeldAnyKey) {
  EXPECT_FALSE(load_dotenv(write("")));
  // "=broken" has no characters before "=", so it yields no key and does not count.
  EXPECT_FALSE(load_dotenv(write("# only a comment\n\n=broken\n")));
  // A key without "=" counts for the return value although it sets nothing.
  EXPECT_TRUE(load_dotenv(write("DOTENV_T_KEY_ONLY\n")));
  EXPECT_EQ(env("DOTENV_T_KEY_ONLY"), std::nullopt);
}

TEST_F(DotenvTest, KeysTheEnvironmentCannotHoldAreSkipped) {
  using namespace std::string_literals;
  // The s suffix keeps the text whole past its NUL byte. The quoted key contains "=": stored as it
  // is, "DOTENV_T_X=Y=1" would read back as DOTENV_T_X with the value "Y=1", which is why
  // DOTENV_T_X is checked below.
  const std::string text = "'DOTENV_T_X=Y'=1\nDOTENV_T_NUL=\"a\0b\"\nDOTENV_T_OK=2\n"s;
  EXPECT_TRUE(load_dotenv(write(text)));
  EXPECT_EQ(env("DOTENV_T_X"), std::nullopt);
  EXPECT_EQ(env("DOTENV_T_NUL"), std::nullopt);
  EXPECT_EQ(env("DOTENV_T_OK"), "2");
}

TEST_F(DotenvTest, DefaultPathIsTheWorkingDirectory) {
  write("DOTENV_T_CWD=here\n");
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  const bool loaded = load_dotenv();
  // Goes back before the checks, so that later tests and the removal of dir_ do not run from
  // inside it.
  fs::current_path(previous);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(env("DOTENV_T_CWD"), "here");
}

// As an ordinary user, also when the suite runs as root.
TEST_F(DotenvTest, UnreadableFileThrows) {
  const std::string path = write("DOTENV_T_A=1\n");
  testing_support::give_to_unprivileged(fs::path(path).parent_path());
  fs::permissions(path, fs::perms::none);
  // Permission bits do not stop root from reading, hence the detour. The lambda looks at the
  // variable itself, where the load took place, and gives 0 only when the load threw and set
  // nothing.
  const int code = testing_support::run_unprivileged([&] {
    try {
      load_dotenv(path);
      return 1;
    } catch (const std::runtime_error&) {
    }
    return env("DOTENV_T_A") == std::nullopt ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "1: the file was read, 2: it was loaded into the environment";
}

// Texts that defeat naive reference scanning are read in one pass: megabytes
// of "${" that never close stay as they are.
TEST_F(DotenvTest, ExpansionIsLinearInTheValue) {
  const std::vector<std::string> values = {
      [] {
        std::string v;
        // 4 MB with neither "}" nor ":", so the search for the end of a name finds nothing and
        // must not be repeated for each "${".
        for (int i = 0; i < 2'000'000; ++i) v += "${";
        return v;
      }(),
      [] {
        std::string v;
        // Each name ends at once in ":-", but no "}" follows anywhere; here it is the search for
        // the closing brace that must not be repeated.
        for (int i = 0; i < 500'000; ++i) v += "${a:-";
        return v;
      }(),
      [] {
        std::string v;
        // The ":" is followed by "$", not "-", so each candidate is rejected right after its name.
        for (int i = 0; i < 1'000'000; ++i) v += "${a:";
        return v;
      }(),
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value.substr(0, 6));
    clear_test_variables();
    // The values are larger than the 1 MiB growth limit yet load, because text that is merely kept
    // is not charged as expansion.
    EXPECT_TRUE(load_dotenv(write("DOTENV_T_LONG=" + value + "\n")));
    // A plain comparison, since EXPECT_EQ would print megabytes on a mismatch.
    EXPECT_TRUE(env("DOTENV_T_LONG") == value);
  }
}

// Loads on several threads at once, of one shared file and of one file each,
// leave every name once in the environment.
TEST_F(DotenvTest, LoadsOnSeveralThreadsSetEachNameOnce) {
  constexpr int kThreads = 4;
  constexpr int kShared = 300;
  std::string shared;
  for (int i = 0; i < kShared; ++i) shared += "DOTENV_T_S" + std::to_string(i) + "=s\n";
  const std::string shared_path = write(shared);
  std::vector<std::string> own_paths;
  for (int t = 0; t < kThreads; ++t) {
    own_paths.push_back(write("DOTENV_T_OWN" + std::to_string(t) + "=" + std::to_string(t) + "\n",
                              "own" + std::to_string(t) + ".env"));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it. The threads race on the
    // shared names: several may find a name unset before one of them installs it, so the second
    // look at environ during the install is what prevents duplicates.
    threads.emplace_back([&, t] {
      load_dotenv(own_paths[t]);
      load_dotenv(shared_path);
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Counts raw entries, because getenv would return the first of two duplicates and hide the
  // other.
  std::map<std::string, int> count;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view item = *entry;
    if (item.starts_with("DOTENV_T_")) ++count[std::string(item.substr(0, item.find('=')))];
  }
  EXPECT_EQ(count.size(), size_t{kShared + kThreads});
  for (const auto& [name, times] : count) EXPECT_EQ(times, 1) << name;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(env("DOTENV_T_OWN" + std::to_string(t)), std::to_string(t));
  }
}

// Each line doubles the value: allowed up to 1 MiB added in all, then a clear
// error and nothing set.
// Thousands of keys are set at once; each name stays once in the
// environment, and setenv, unsetenv and a later load go on working with it.
TEST_F(DotenvTest, ManyKeysLeaveAnEnvironmentTheCLibraryKeepsUsing) {
  constexpr int kKeys = 5000;
  ::setenv("DOTENV_T_SET", "kept", 1);
  std::string text = "DOTENV_T_SET=file\n";
  for (int i = 0; i < kKeys; ++i) {
    text += "DOTENV_T_K" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
  }
  // Expands to "kept/v7": DOTENV_T_SET comes from the environment, not from the file's own line,
  // while DOTENV_T_K7 is not in the environment yet and comes from the file's earlier keys.
  text += "DOTENV_T_REF=${DOTENV_T_SET}/${DOTENV_T_K7}\n";
  EXPECT_TRUE(load_dotenv(write(text)));

  // Holds a list per name, so a duplicated entry shows up as a second element.
  std::map<std::string, std::vector<std::string>> seen;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view item = *entry;
    const size_t equal = item.find('=');
    seen[std::string(item.substr(0, equal))].emplace_back(item.substr(equal + 1));
  }
  for (int i = 0; i < kKeys; ++i) {
    const std::string name = "DOTENV_T_K" + std::to_string(i);
    ASSERT_EQ(seen[name], std::vector<std::string>{"v" + std::to_string(i)}) << name;
  }
  EXPECT_EQ(seen["DOTENV_T_SET"], std::vector<std::string>{"kept"});
  EXPECT_EQ(seen["DOTENV_T_REF"], std::vector<std::string>{"kept/v7"});

  ::setenv("DOTENV_T_K1", "changed", 1);
  ::unsetenv("DOTENV_T_K2");
  ::setenv("DOTENV_T_AFTER", "a", 0);
  // setenv and unsetenv have just worked on the array that load_dotenv put in place of the C
  // library's own.
  EXPECT_EQ(env("DOTENV_T_K1"), "changed");
  EXPECT_EQ(env("DOTENV_T_K2"), std::nullopt);
  EXPECT_EQ(env("DOTENV_T_K3"), "v3");
  EXPECT_EQ(env("DOTENV_T_AFTER"), "a");

  // DOTENV_T_K1 is still set and keeps "changed"; DOTENV_T_K2 was unset above, so the file may set
  // it again.
  EXPECT_TRUE(load_dotenv(write("DOTENV_T_K1=again\nDOTENV_T_K2=back\nDOTENV_T_NEW=n\n", "b.env")));
  EXPECT_EQ(env("DOTENV_T_K1"), "changed");
  EXPECT_EQ(env("DOTENV_T_K2"), "back");
  EXPECT_EQ(env("DOTENV_T_NEW"), "n");
  // The last key of the first load must survive the second load's copy of the array.
  EXPECT_EQ(env("DOTENV_T_K4999"), "v4999");
}

TEST_F(DotenvTest, ExpansionGrowthIsBounded) {
  const std::string doubling = "DOTENV_T_A=${DOTENV_T_A}${DOTENV_T_A}\n";
  std::string text = "DOTENV_T_A=" + std::string(1024, 'x') + "\n";
  // Eight doublings turn 1 KiB into 256 KiB. A reference is charged its value's size less its own
  // 13 characters, so these lines use 522,032 bytes; DOTENV_T_B adds 262,125, for 784,157 of the
  // 1,048,576 allowed.
  for (int i = 0; i < 8; ++i) text += doubling;
  EXPECT_TRUE(load_dotenv(write(text + "DOTENV_T_B=${DOTENV_T_A:-none}\n")));
  EXPECT_EQ(env("DOTENV_T_A"), std::string(256 * 1024, 'x'));
  EXPECT_EQ(env("DOTENV_T_B"), std::string(256 * 1024, 'x'));

  // Left set, DOTENV_T_A would be taken from the environment in each reference, and the final
  // check that it is unset would fail.
  clear_test_variables();
  // The ninth doubling leaves 2,282 bytes of the allowance, so the tenth throws at its first
  // reference, long before the 68 lines are through.
  for (int i = 0; i < 60; ++i) text += doubling;
  const std::string path = write(text + "DOTENV_T_C=after\n");
  try {
    load_dotenv(path);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Expanding the variables of '" + path +
                                         "' adds more than 1048576 bytes (at key 'DOTENV_T_A')");
  }
  // Variables reach the environment after the whole file is parsed, so not even the lines read
  // before the error have set anything.
  EXPECT_EQ(env("DOTENV_T_A"), std::nullopt);
  EXPECT_EQ(env("DOTENV_T_C"), std::nullopt);
}

}  // namespace
}  // namespace corvexa_core::dotenv
