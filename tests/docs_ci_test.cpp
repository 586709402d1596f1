// docs/ci.md: the commands of its GitLab CI and GitHub Actions templates, taken from the file, run against
// cvk-devserver with the built cvk on PATH and jq, as a pipeline would run them.
#include "manifest/manifest.hpp"
#include "support/devserver_process.hpp"
#include "support/sandbox.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace cvk::test {
namespace {

namespace fs = std::filesystem;

const std::string k_token = "ci-token-0123456789";
const std::string k_password = "ci key password";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::size_t indentation(const std::string& line) { return line.find_first_not_of(' '); }

// The lines of the first ```yaml block after the heading `heading` of `doc`.
std::vector<std::string> yaml_after(const std::string& doc, const std::string& heading) {
  const auto at = doc.find("\n" + heading + "\n");
  EXPECT_NE(at, std::string::npos) << heading;
  const auto begin = doc.find("```yaml\n", at);
  const auto end = doc.find("\n```", begin);
  EXPECT_NE(begin, std::string::npos) << heading;
  return lines_of(doc.substr(begin + 8, end - begin - 8));
}

// GitLab: the `script:` items of each top-level job, with `!reference [job, script]` items expanded.
std::map<std::string, std::vector<std::string>> gitlab_scripts(const std::vector<std::string>& yaml) {
  std::map<std::string, std::vector<std::string>> raw;
  std::string job;
  bool in_script = false;
  for (const std::string& line : yaml) {
    if (line.empty()) continue;
    if (indentation(line) == 0) {
      job = line.substr(0, line.find(':'));
      in_script = false;
    } else if (line == "  script:") {
      in_script = true;
    } else if (in_script && line.starts_with("    - ")) {
      raw[job].push_back(line.substr(6));
    } else {
      in_script = false;
    }
  }
  std::map<std::string, std::vector<std::string>> scripts;
  for (const auto& [name, items] : raw) {
    for (const std::string& item : items) {
      if (item.starts_with("!reference [")) {
        const std::string referenced = item.substr(12, item.find(',') - 12);
        EXPECT_TRUE(raw.contains(referenced)) << item;
        scripts[name].insert(scripts[name].end(), raw[referenced].begin(), raw[referenced].end());
      } else {
        scripts[name].push_back(item);
      }
    }
  }
  return scripts;
}

// GitHub: the lines of the `run: |` block of each named step.
std::map<std::string, std::vector<std::string>> github_steps(const std::vector<std::string>& yaml) {
  std::map<std::string, std::vector<std::string>> steps;
  std::string step;
  std::size_t run_indent = 0; // the indentation of the block's lines while in one, else 0
  for (const std::string& line : yaml) {
    if (run_indent > 0 && !line.empty() && indentation(line) >= run_indent) {
      steps[step].push_back(line.substr(run_indent));
      continue;
    }
    run_indent = 0;
    if (line.find("- name: ") != std::string::npos) {
      step = line.substr(line.find("- name: ") + 8);
    } else if (line.ends_with("run: |")) {
      run_indent = indentation(line) + 2;
    }
  }
  return steps;
}

std::size_t lines_with(const std::string& text, const std::string& start) {
  std::size_t count = 0;
  for (const std::string& line : lines_of(text))
    count += line.starts_with(start) ? 1 : 0;
  return count;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CiTemplates, RunTheSameCommandsAgainstTheDevServer) {
#ifndef CVK_DEVSERVER_BINARY
  GTEST_SKIP() << "cvk-devserver is not built";
#else
  std::ifstream in(fs::path(CVK_SOURCE_DIR) / "docs/ci.md");
  const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto gitlab = gitlab_scripts(yaml_after(doc, "## GitLab CI"));
  auto github = github_steps(yaml_after(doc, "## GitHub Actions"));
  // Both templates run one sequence: on a merge request, and on the main branch.
  const std::vector<std::string> merge_request = gitlab["release-dry-run"];
  const std::vector<std::string> main_branch = gitlab["release"];
  ASSERT_FALSE(merge_request.empty());
  EXPECT_EQ(merge_request, joined(github["Prepare and verify"], github["Release dry run"]));
  EXPECT_EQ(main_branch, joined(github["Prepare and verify"], github["Release"]));
  // No secret is ever on a command line: the templates leave them to the environment.
  for (const std::string& line : joined(merge_request, main_branch)) {
    EXPECT_EQ(line.find("--token"), std::string::npos) << line;
    EXPECT_EQ(line.find("--password"), std::string::npos) << line;
    EXPECT_EQ(line.find(" -p "), std::string::npos) << line;
  }

  Sandbox box;
  DevServerProcess server(box.root() / "server", k_token);
  box.write("tree/etc/app.conf", "mode = ci\n");
  box.write("tree/opt/app/bin/app", std::string(5000, 'x'));
  // The secrets in files, as GitLab's variables of type File hand them over: one ends in a line feed, one not.
  RunOptions options;
  options.env = {{"CORVANE_BACKEND", server.url()},
                 {"CORVANE_TOKEN_FILE", box.write("../ci-files/CORVANE_TOKEN_FILE", k_token + "\n").string()},
                 {"CORVANE_KEY", (box.root() / "keys/minisign.key").string()},
                 {"CORVANE_KEY_PASS_FILE", box.write("../ci-files/CORVANE_KEY_PASS_FILE", k_password).string()},
                 {"CVK_TARGET", "tree"},
                 {"PATH", fs::path(CVK_BINARY).parent_path().string() + ":/usr/bin:/bin"}};
  // The first release, made by hand as the page says.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"init", "--persist", "/data"}, {"prepare", "-t", "tree"}, {"release"}}) {
    RunResult r = run_cvk(box, args, options);
    ASSERT_EQ(r.exit_code, 0) << args[0] << "\n" << r.out << r.err;
  }
  httplib::Client backend("127.0.0.1", server.port());
  auto released = [&] {
    auto reply = backend.Get("/releases/latest_manifest", {{"Authorization", "Bearer " + k_token}});
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? reply->body : std::string();
  };
  const std::string first = released();

  auto run_script = [&](const std::vector<std::string>& lines) {
    std::string script;
    for (const std::string& line : lines)
      script += line + "\n";
    box.write("pipeline.sh", script);
    RunResult r = run_program(box, {"/bin/bash", "-e", (box.work() / "pipeline.sh").string()}, options);
    EXPECT_EQ(r.out.find(k_token), std::string::npos);
    EXPECT_EQ(r.err.find(k_password), std::string::npos);
    return r;
  };

  // A merge request checks everything and changes nothing at the backend.
  RunResult plan = run_script(merge_request);
  ASSERT_EQ(plan.exit_code, 0) << plan.out << plan.err;
  EXPECT_NE(plan.out.find("would release version 3 (now 2)\n"), std::string::npos) << plan.out;
  EXPECT_EQ(lines_with(plan.out, "would upload "), 2u) << plan.out;
  EXPECT_EQ(released(), first);

  // The main branch releases the next version; the URLs jq read are those of the released manifest.
  RunResult release = run_script(main_branch);
  ASSERT_EQ(release.exit_code, 0) << release.out << release.err;
  auto manifest = manifest::manifest_from_json(released());
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->version, 3u);
  EXPECT_NE(release.out.find("released version 3 as " + manifest->id + "\n"), std::string::npos) << release.out;
  ASSERT_EQ(manifest->files.size(), 2u);
  for (const auto& entry : manifest->files) {
    EXPECT_TRUE(entry.download_location.starts_with(server.url())) << entry.download_location;
    EXPECT_NE(release.out.find(std::string(entry.name) + " " + std::string(entry.download_location) + "\n"),
              std::string::npos)
        << release.out;
  }
#endif
}

} // namespace
} // namespace cvk::test
