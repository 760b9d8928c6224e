// Runs the real client against the fake service on the test port and compares whole outputs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/process_fixture.h"

namespace {

using namespace testing_support;

const std::string kBanner =
    "\n\n"
    " ██████╗ ██████╗ ██╗   ██╗██╗██╗  ██╗\n"
    "██╔═══██╗██╔══██╗██║   ██║██║╚██╗██╔╝\n"
    "██║   ██║██████╔╝██║   ██║██║ ╚███╔╝ \n"
    "██║   ██║██╔══██╗╚██╗ ██╔╝██║ ██╔██╗ \n"
    "╚██████╔╝██║  ██║ ╚████╔╝ ██║██╔╝ ██╗\n"
    " ╚═════╝ ╚═╝  ╚═╝  ╚═══╝  ╚═╝╚═╝  ╚═╝\n"
    "\n"
    "Welcome to use Orvix database Command Line Interface (CLI), version 1.0.0. Get ready to "
    "connect with your Orvix database, easily!\n"
    "\n"
    "To get started, please enter your Orvix API key to login. You can get the API after "
    "registering at https://console.orvix.dev/api-keys.\n"
    "\n";

const std::string kLoggedIn = kBanner + "Found Orvix API key, validating...\n" +
                              success("Login successful!") +
                              "Logged in successfully! Username: tester\n\n";

const std::string kWelcome =
    "Welcome to use Orvix database Command Line Interface (CLI)!\n"
    "You can manage your projects and data collections, construct indices, and search for "
    "queries.\n"
    "Please see https://docs.orvix.dev for documentation.\n"
    "\n\n"
    "Use 'HELP' to see the list of commands\n"
    "For each command, you can type 'COMMAND -h' to see help.\n"
    "Type 'exit' to exit.\n";

const std::string kSyntax =
    "\033[31m[ERROR] syntax error\033[0m\nUse COMMAND_NAME -h to find the format of a command or "
    "HELP to get the list of all valid commands\n";

class ProcessTest : public ProcessFixture {};

TEST_F(ProcessTest, OneShotRunsOneStatementWithoutWelcome) {
  service.on("/api/fetch_projects", 200,
             R"({"projects":[{"project_name":"a","project_id":1,"application":"both"}]})");
  const auto result = run({"FETCH_PROJECTS"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, kLoggedIn + success("Projects fetch succeeded") +
                            success("Sucessfully fetched 1 projects") + kBorder +
                            "Project Name: \"a\"\nProject ID: 1\nApplication: \"both\"\n" +
                            kBorder);
  EXPECT_EQ(result.err, info("Fetching projects..."));
  EXPECT_EQ(service.requests_to("/bk/validate-api-key").at(0).header("X-API-Key"), "secret-key");
}

TEST_F(ProcessTest, ExitStatusTellsTheTruth) {
  service.on("/api/delete_project", 200, R"({"success":false,"error_code":"NOT_FOUND"})");
  service.on("/api/create_project", 500, "down");
  const std::string asked = "\033[33mAre you sure you want to delete project 'p'? [y/N]: \033[0m";
  struct Case {
    std::vector<std::string> args;  // none: a script on standard input
    std::string input;
    int status;
    std::string out_tail;            // after the login; empty: not checked
    std::string key = "secret-key";  // in ORVIX_API_KEY; empty: none
  };
  // clang-format off
  const std::vector<Case> cases = {
      {{"fetch_projects", "-h"}, "", 0, "Gets the list of all projects\n"},
      {{"foo", "bar"}, "", 1, kSyntax},
      {{"DELETE_PROJECT", "p", "extra"}, "y\n", 1,
       kSyntax + "Deletes a project\nFormat: DELETE_PROJECT <project_name>\n"},
      {{"DELETE_PROJECT", "p"}, "y\n", 1,
       asked + error("Failed to delete project, error code: NOT_FOUND")},
      {{"DELETE_PROJECT", "p"}, "", 1, asked + "\033[31mDeletion cancelled\033[0m\n"},
      {{"CREATE_PROJECT", "p", "both"}, "", 1,
       error("Create project failed! Status: 500\nResponse: down")},
      {{}, "HELP\nfetch_projects -h\n", 0, ""},
      {{}, "foo bar\nHELP\n", 1, ""},
      {{}, "foo bar\nexit\n", 1, ""},
      // A refused key ends a statement or script that nobody can answer with another one; the
      // script's lines are never taken for keys.
      {{"FETCH_PROJECTS"}, "", 1, "", "wrong"},
      {{}, "FETCH_PROJECTS\nLIST_INDEX p d\n", 1, "", "wrong"},
      {{}, "wrong\nFETCH_PROJECTS\n", 1, "", ""},
      {{}, "", 1, "", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::map<std::string, std::string> environment;
    if (!c.key.empty()) environment["ORVIX_API_KEY"] = c.key;
    const auto result = run_with(c.args, c.input, environment);
    EXPECT_EQ(result.exit_status, c.status) << c.input << c.key;
    if (!c.out_tail.empty()) {
      EXPECT_EQ(result.out, kLoggedIn + c.out_tail) << c.args[0];
    }
  }
  EXPECT_EQ(service.requests_to("/api/delete_project").size(), 1u);
  for (const auto& tried : service.requests_to("/bk/validate-api-key")) {
    EXPECT_TRUE(tried.header("X-API-Key") == "secret-key" || tried.header("X-API-Key") == "wrong")
        << tried.header("X-API-Key");
  }
}

TEST_F(ProcessTest, UnusableShardSizeIsReportedAtStartUp) {
  for (const std::string text : {"abc", "-5", "99999999999", "1024"}) {
    const auto result = run_with({"fetch_projects", "-h"}, "",
                                 {{"ORVIX_API_KEY", "secret-key"}, {"SHARD_SIZE", text}});
    EXPECT_EQ(result.exit_status, 0);
    const std::string warning = yellow("[WARNING] SHARD_SIZE=\"" + text +
                                       "\" is not a shard size in bytes; using the default "
                                       "209715200");
    EXPECT_EQ(result.out.rfind(warning, 0) == 0, text != "1024") << result.out;
  }
}

TEST_F(ProcessTest, FlagsAnswerBeforeAnyLogin) {
  service.clear();
  const auto version = run_with({"--version"}, "", {});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "orvix 1.0.0\n");
  const auto help = run_with({"--help"}, "", {});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.out.rfind("Usage: orvix ", 0), 0u);
  for (const std::string word : {"ORVIX_API_KEY", "SHARD_SIZE", "NO_COLOR", "orvix-local"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
  EXPECT_TRUE(service.requests().empty());
  // Anything else is a statement, as before.
  service.accept_login("secret-key");
  EXPECT_EQ(run({"--version", "x"}).exit_status, 1);
}

TEST_F(ProcessTest, NoColorWritesNoColourSequences) {
  service.on("/api/fetch_datasets", 200, R"({"datasets":[]})");
  const std::string script =
      "foo bar\nDELETE_PROJECT p\nn\nINIT_DATASET p d sparse 3\nCREATE_PROJECT p x\n"
      "FETCH_DATASETS p\nFETCH_PROJECTS\n";
  const auto plain = run_with({}, script, {{"ORVIX_API_KEY", "secret-key"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(plain.out.find('\033'), std::string::npos) << plain.out;
  EXPECT_EQ(plain.err.find('\033'), std::string::npos) << plain.err;
  for (const std::string part :
       {"[ERROR] syntax error", "Deletion cancelled", "[WARNING] vector_dim",
        "[SUCCESS] Login successful!", "[Orvix] Fetch datasets done."}) {
    EXPECT_NE((plain.out + plain.err).find(part), std::string::npos) << part;
  }
  const auto coloured = run_with({}, script, {{"ORVIX_API_KEY", "secret-key"}, {"NO_COLOR", ""}});
  EXPECT_NE(coloured.out.find("\033[31m[ERROR] syntax error\033[0m"), std::string::npos);
}

TEST_F(ProcessTest, FailedVersionCheckExitsBeforeTheWelcome) {
  service.clear();
  service.on("/bk/validate-api-key", 200, R"({"user_id":"u","username":"tester"})");
  service.on("/api/check_cli_version", 200, R"({"success":false,"message":"Please upgrade"})");
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"FETCH_PROJECTS"}}) {
    const auto result = run(args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, kLoggedIn + error("Please upgrade"));
  }
  EXPECT_TRUE(service.requests_to("/api/fetch_projects").empty());
}

TEST_F(ProcessTest, PipedScriptRunsStatementsAndAnswersInOrder) {
  service.on("/api/delete_project", 200, R"({"success":true})");
  const auto result = run({}, "HELP foo\n\nDELETE_PROJECT p\ny\nEXIT\nexit\nFETCH_PROJECTS\n");
  EXPECT_EQ(result.exit_status, 1);  // a script with a failed statement
  const std::string expected_tail =
      kSyntax +
      "The following is the list of valid commands:\n- ATTACH_INDEX\n- CREATE_PROJECT\n- "
      "INIT_DATASET\n- DELETE_DATASET\n- DELETE_INDEX\n- DELETE_PROJECT\n- DELETE_VECTOR\n- "
      "FETCH_DATASETS\n- FETCH_PROJECTS\n- INSERT_VECTOR\n- INSERT_VECTOR_BATCH\n- LIST_INDEX\n- "
      "SEARCH\n- UPLOAD\nUse COMMAND_NAME -h to find out what each command does\n" +
      "\033[33mAre you sure you want to delete project 'p'? [y/N]: \033[0m" +
      success("Successfully deleted project 'p'") + kSyntax + "Bye!\n";
  EXPECT_EQ(result.out, kLoggedIn + kWelcome + expected_tail);
  EXPECT_TRUE(service.requests_to("/api/fetch_projects").empty());
  // Written on Windows: a carriage return before each line break ends the line, for a key, a
  // statement and an answer alike.
  service.clear_requests();
  const auto crlf = run_with({}, key + "\r\nDELETE_PROJECT p\r\ny\r\n", {});
  EXPECT_EQ(crlf.exit_status, 0) << crlf.out << crlf.err;
  EXPECT_EQ(service.requests_to("/api/delete_project").size(), 1u);

  // A line past the bound is dropped whole, said, and the script goes on after it.
  service.on("/api/fetch_projects", 200, R"({"success":true,"projects":[]})");
  const auto long_line = run({}, "SEARCH " + std::string(256 << 20, '1') + "\nFETCH_PROJECTS\n");
  EXPECT_EQ(long_line.exit_status, 1);
  EXPECT_NE(long_line.out.find(error("A line longer than 256 MiB was skipped (UPLOAD sends data "
                                     "files of any size)") +
                               success("Projects fetch succeeded")),
            std::string::npos);
  EXPECT_EQ(service.requests_to("/api/fetch_projects").size(), 1U);
}

TEST_F(ProcessTest, KeyPromptWithoutEnvironmentKey) {
  const auto result = run_with({"fetch_projects", "-h"}, "secret-key\n", {{"ORVIX_API_KEY", ""}});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, kBanner + "No global Orvix API key found. Please...\n" +
                            "Enter your Orvix API key: " + success("Login successful!") +
                            "Logged in successfully! Username: tester\n\n" +
                            "Gets the list of all projects\n");
  // Piped, a refused key ends the run: the next line is not another key.
  const auto refused = run_with({"fetch_projects", "-h"}, "wrong\nsecret-key\n", {});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out, kBanner + "No global Orvix API key found. Please...\n" +
                             "Enter your Orvix API key: Failed to authenticate.\n");
  EXPECT_EQ(refused.err, red("[ERROR] Login failed! Status code: 401\nResponse: "
                             "{\"detail\":\"Invalid API key\"}"));
  EXPECT_EQ(service.requests_to("/bk/validate-api-key").back().header("X-API-Key"), "wrong");
}

TEST_F(ProcessTest, TerminalSessions) {
  // clang-format off
  const std::vector<std::vector<TerminalStep>> sessions = {
      // Line editing, then end of input: no "Bye!".
      {{"> ", "fetch_projects -h\r"}, {"Gets the list of all projects", ""},
       {"> ", "FETCH_PROJECTX\bS -h\r"}, {"Gets the list of all projects", ""}, {"> ", "\x04"}},
      // Completion of statements, options and values; an exit word.
      {{"> ", "fetch_proj\t"}, {"FETCH_PROJECTS", " -\t"}, {"-h", "\r"},
       {"Gets the list of all projects", ""}, {"> ", "UPLOAD p f --file_f\t"},
       {"--file_format", "bin\t"}, {"binary", "\x15q\r"}},
  };
  // clang-format on
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const auto result = run_on_terminal({}, sessions[i]);
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_FALSE(result.timed_out) << result.out;
    EXPECT_NE(result.out.find("Type 'exit' to exit."), std::string::npos);
    EXPECT_EQ(result.out.find("Bye!") != std::string::npos, i == 1) << result.out;
  }
}

TEST_F(ProcessTest, UploadShowsProgressOnATerminal) {
  service.on("/api/upload", 200, R"({"checksum_server":"s","job_id":"j"})");
  service.on("/api/get_upload_data_status", 200,
             R"({"success":true,"status":"finished","error_message":"ok"})");
  std::string lines;
  for (int i = 0; i < 400000; ++i) {
    lines += "1 " + std::to_string(i) + ":0." + std::to_string(i % 97) + " 7:1.5\n";
  }
  const std::string path = file("progress.libsvm", lines);
  const auto result =
      run_on_terminal({"UPLOAD", "p", path, "--file_format", "libsvm", "--dataset_name", "d"}, {});
  EXPECT_EQ(result.exit_status, 0) << result.out;
  const auto line = result.out.find("\r\033[KRead ");
  ASSERT_NE(line, std::string::npos) << result.out;
  EXPECT_NE(result.out.find(" MB, 0 shards sent, ", line), std::string::npos);
  // The line is cleared before the next lines, which then start at the left margin.
  const auto cleared = result.out.find("\r\033[K[INFO] Uploading ...'", line);
  ASSERT_NE(cleared, std::string::npos) << result.out;
  // It moves on while the shard is in flight and its job is waited for.
  EXPECT_NE(result.out.find("\r\033[KRead ", cleared), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Successfully uploaded file to dataset"), std::string::npos);
}

// The API and account addresses: a flag beats its variable, which beats the build's value; the
// account service follows a chosen API address to its origin unless it is chosen itself.
TEST_F(ProcessTest, TheServiceComesFromAFlagThenAVariableThenTheBuild) {
  FakeService other;
  other.accept_login(key);
  for (FakeService* s : {&service, &other}) {
    s->on("/api/fetch_projects", 200, R"({"projects":[]})");
  }
  const std::string built = service.base_url(), moved = other.base_url();
  struct Case {
    std::vector<std::string> flags;
    std::map<std::string, std::string> variables;
    FakeService *api, *account;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {{}, {}, &service, &service},
      {{}, {{"ORVIX_API_URL", moved + "/api"}}, &other, &other},
      {{"--api-url", moved + "/api/"}, {{"ORVIX_API_URL", built + "/api"}}, &other, &other},
      {{"--api-url=" + moved + "/api"}, {{"ORVIX_ACCOUNT_URL", built}}, &other, &service},
      {{"--account-url", moved}, {}, &service, &other},
      {{"--api-url", built + "/api"}, {{"ORVIX_ACCOUNT_URL", moved}}, &service, &other},
      {{"--output", "text", "--"}, {{"ORVIX_OUTPUT", "json"}, {"ORVIX_API_URL", moved + "/api"}},
       &other, &other},
  };
  // clang-format on
  for (const auto& c : cases) {
    const std::string row =
        ::testing::PrintToString(c.flags) + ::testing::PrintToString(c.variables);
    service.clear_requests();
    other.clear_requests();
    auto environment = env();
    environment.insert(c.variables.begin(), c.variables.end());
    auto args = c.flags;
    args.push_back("FETCH_PROJECTS");
    const auto result = run_with(args, "", environment);
    EXPECT_EQ(result.exit_status, 0) << row << result.out << result.err;
    EXPECT_EQ(result.out.find("{\""), std::string::npos) << row << "text output wanted";
    EXPECT_EQ(c.api->requests_to("/api/fetch_projects").size(), 1u) << row;
    EXPECT_EQ(c.account->requests_to("/bk/validate-api-key").size(), 1u) << row;
  }
  // A shell on a chosen address says which; a failed request names the address it tried.
  const auto shell = run({"--api-url", moved + "/api"}, "exit\n");
  EXPECT_NE(shell.out.find("\nService: " + moved + "/api\n"), std::string::npos) << shell.out;
  const auto dead = run({"--api-url", "http://127.0.0.1:1/api", "FETCH_PROJECTS"});
  EXPECT_EQ(dead.exit_status, 1);
  EXPECT_NE((dead.out + dead.err).find("Could not connect to 127.0.0.1:1"), std::string::npos)
      << dead.out << dead.err;
  // What cannot be used ends the run with one line and status 2, before any request.
  service.clear_requests();
  other.clear_requests();
  const std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>>
      refused = {
          {{"--api-url", "ftp://127.0.0.1/api"}, {}},
          {{"--api-url", "http://127.0.0.1:65536/api"}, {}},
          {{"--api-url", "http://exa mple/api"}, {}},
          {{"--account-url", "http://[::1/"}, {}},
          {{"--api-url"}, {}},
          {{"--server", moved}, {}},
          {{"--output", "yaml"}, {}},
          {{}, {{"ORVIX_API_URL", ""}}},
          {{}, {{"ORVIX_OUTPUT", "JSON"}}},
          {{}, {{"ORVIX_ACCOUNT_URL", "127.0.0.1:80"}}},
          // A password is never echoed; an IPv4 address in brackets, and an https API whose key
          // would go to an http account service, are refused before any request.
          {{"--api-url", "http://user:s3cret@127.0.0.1/api"}, {}},
          {{"--api-url", "http://[1.2.3.4]/api"}, {}},
          {{"--api-url", "https://127.0.0.1/api", "--account-url", "http://127.0.0.1"}, {}},
          {{"--api-url", "http://127.0.0.1/a\r\x1b[2Jb"}, {}},
      };
  for (const auto& [flags, variables] : refused) {
    auto environment = env();
    environment.insert(variables.begin(), variables.end());
    auto args = flags;
    args.push_back("FETCH_PROJECTS");
    const auto result = run_with(args, "", environment);
    const std::string row = ::testing::PrintToString(flags) + ::testing::PrintToString(variables);
    EXPECT_EQ(result.exit_status, 2) << row;
    EXPECT_EQ(result.out, "") << row;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << row << result.err;
    EXPECT_EQ(result.err.find("s3cret"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << row;
  }
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(other.requests().empty());
}

// --output json: standard output holds one record a statement and nothing else; every human line
// goes to standard error. A question whose answer never comes fails its statement.
TEST_F(ProcessTest, JsonOutputIsOneRecordAStatement) {
  service.on("/api/fetch_projects", 200,
             R"({"projects":[{"project_name":"a","project_id":1,"application":"both"}]})");
  service.on("/api/create_project", 500, "down");
  service.on("/api/delete_project", 200, R"({"success":true})");
  const auto result =
      run({"--output", "json"},
          "FETCH_PROJECTS\nCREATE_PROJECT p both\nDELETE_PROJECT p\ny\nHELP\nDELETE_PROJECT q\n");
  EXPECT_EQ(result.exit_status, 1);
  const auto checked = run_process("/usr/bin/jq", {{"-c", "."}, {}, result.out, 10000});
  EXPECT_EQ(checked.exit_status, 0) << result.out;
  EXPECT_EQ(std::count(checked.out.begin(), checked.out.end(), '\n'), 5) << checked.out;
  std::istringstream lines(result.out);
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(records.size(), 5u) << result.out;
  const std::vector<std::pair<std::string, bool>> expected = {{"FETCH_PROJECTS", true},
                                                              {"CREATE_PROJECT", false},
                                                              {"DELETE_PROJECT", true},
                                                              {"HELP", true},
                                                              {"DELETE_PROJECT", false}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(records[i].at("statement"), expected[i].first) << i;
    EXPECT_EQ(records[i].at("ok"), expected[i].second) << i;
  }
  EXPECT_EQ(records[0].at("projects").at(0).at("id"), 1);
  EXPECT_EQ(records[1].at("http_status"), 500);
  EXPECT_EQ(records[1].at("error"), "Create project failed! Status: 500\nResponse: down");
  EXPECT_EQ(records[3].at("statements").size(), 14u);
  EXPECT_EQ(records[4].at("error"), "Deletion cancelled");
  for (const std::string line : {"Welcome to use Orvix", "[INFO] Fetching projects...",
                                 "Are you sure you want to delete project 'q'?"}) {
    EXPECT_NE(result.err.find(line), std::string::npos) << line;
  }
  // A failed record holds no listing a hostile answer seemed to give, and a shape whose numbers
  // are not counts fails its statement.
  service.on("/api/fetch_datasets", 200,
             R"j({"datasets":[{"name":"d","dimension":"(-5, 3)","size":1}]})j");
  auto one = [&](const std::vector<std::string>& words, const std::string& input = "") {
    auto args = words;
    args.insert(args.begin(), {"--output", "json"});
    const auto ran = run(args, input);
    return std::make_pair(
        ran, nlohmann::json::parse(ran.out.substr(0, ran.out.find('\n')), nullptr, false));
  };
  const auto [shaped, shaped_record] = one({"FETCH_DATASETS", "p"});
  EXPECT_EQ(shaped.exit_status, 1);
  EXPECT_FALSE(shaped_record.value("ok", true)) << shaped.out;
  EXPECT_FALSE(shaped_record.contains("datasets")) << shaped.out;
  EXPECT_NE(shaped_record.value("error", "").find("(-5, 3)"), std::string::npos) << shaped.out;
  const auto shaped_plainly = run({"FETCH_DATASETS", "p"}, "");
  EXPECT_EQ(shaped_plainly.exit_status, 1);
  EXPECT_NE(shaped_plainly.out.find("whose numbers are not counts"), std::string::npos)
      << shaped_plainly.out;
  // A start-up that fails still writes one record: a refused key, and a service gone.
  const auto refused =
      run_with({"--output", "json", "FETCH_PROJECTS"}, "", {{"ORVIX_API_KEY", "wrong"}});
  const auto refused_record = nlohmann::json::parse(refused.out, nullptr, false);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_TRUE(refused_record.contains("statement") && refused_record.at("statement").is_null());
  EXPECT_EQ(refused_record.value("http_status", 0), 401) << refused.out;
  const auto gone =
      run_with({"--output", "json", "--api-url", "http://127.0.0.1:1/api", "FETCH_PROJECTS"}, "",
               {{"ORVIX_API_KEY", "secret-key"}});
  EXPECT_EQ(nlohmann::json::parse(gone.out, nullptr, false).value("ok", true), false) << gone.out;
}

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer reserves more address space than the limit
TEST_F(ProcessTest, AVectorLargerThanItsFileTakesNoMemory) {
  // With 1 GiB of address space, a buffer for one 2 GiB vector cannot even be asked for.
  const std::string path = file("eight.bin", "12345678");
  const auto result = run_process(
      "/usr/bin/prlimit",
      {{"--as=1073741824", ORVIX_UNDER_TEST, "UPLOAD", "p", path, "--file_format", "binary",
        "--dataset_name", "d", "--binary_dim", "2147483647", "--binary_dtype", "uint8"},
       env(),
       "",
       20000});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.out.find("'" + path + "' holds no vectors"), std::string::npos) << result.out;
}
#endif

}  // namespace

namespace {

// A dry run, which logs in nowhere, takes SHARD_SIZE from the environment as the upload does.
TEST_F(ProcessTest, ADryRunCutsShardsAsTheUploadDoes) {
  const std::vector<std::string> words = {"UPLOAD",
                                          "p",
                                          file("d.libsvm", "1:1 2:0.5\n1:2 2:0.5\n1:3 2:0.5\n"),
                                          "--file_format",
                                          "libsvm",
                                          "--dataset_name",
                                          "d"};
  service.on("/api/upload", 200, R"({"checksum_server":"s","job_id":"j"})");
  service.on("/api/get_upload_data_status", 200,
             R"({"success":true,"status":"finished","error_message":"m"})");
  auto environment = env();
  environment["SHARD_SIZE"] = "16";
  std::vector<std::string> dry = words;
  dry.push_back("--dry-run");
  EXPECT_NE(run_with(dry, "", {{"SHARD_SIZE", "16"}}).out.find("Shards: 2 "), std::string::npos);
  EXPECT_EQ(run_with(words, "", environment).exit_status, 0);
  EXPECT_EQ(service.requests_to("/api/upload").size(), 2u);
}

}  // namespace
