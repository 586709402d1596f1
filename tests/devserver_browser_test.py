#!/usr/bin/python3
"""The pages of cvk-devserver in a real browser.

A release made by a real `cvk release` (remote signing, a registered device, a release name that is HTML)
is looked at in headless Chromium through Selenium: sign in with the server's token, follow the tag set to
the release, and check what the page shows against the manifest that cvk wrote. The release's name must
stay text: no script runs.

    devserver_browser_test.py CVK CVK_DEVSERVER [SCREENSHOT.png [RELEASE_NAME]]

With SCREENSHOT.png the release page is saved there (docs/devserver-release-page.png is made so, with a
release name of its own).

Exits 77 (skipped) where Chromium, its driver or Selenium is not installed.
"""
import html
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
TOKEN = "browser-test-token"
NAME = sys.argv[4] if len(sys.argv) > 4 else "<script>alert(1)</script>"
LABEL = "bench <b>unit</b>"
CHROMEDRIVER = "/usr/bin/chromedriver"
# How long a page may take to follow a click (a loaded machine is slow; a page that never comes fails the test).
PAGE_SECONDS = 20


def skip(reason):
    print(f"skipped: {reason} (scripts/setup.sh installs chromium, chromium-driver and python3-selenium)")
    sys.exit(SKIPPED)


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def start_server(devserver, work):
    log = open(os.path.join(work, "server.log"), "wb")
    proc = subprocess.Popen([devserver, "--port", "0", "--data-dir", os.path.join(work, "data"), "--token", TOKEN],
                            stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL)
    seen = b""
    deadline = time.monotonic() + 20
    while b"\n" not in seen.partition(b"listening on ")[2]:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
            proc.kill()
            raise Failure("cvk-devserver did not start")
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            raise Failure("cvk-devserver ended at start")
        seen += chunk
    url = seen.partition(b"listening on ")[2].split(b"\n")[0].decode()
    return proc, url


def run_cvk(cvk, args, env, cwd):
    done = subprocess.run([cvk, "--signing-method", "remote"] + args, env=env, cwd=cwd, capture_output=True,
                          text=True, timeout=60, stdin=subprocess.DEVNULL)
    check(done.returncode == 0, f"cvk {' '.join(args)} failed:\n{done.stdout}{done.stderr}")


def make_release(cvk, url, work):
    project = os.path.join(work, "project")
    os.makedirs(os.path.join(project, "tree/etc/app"))
    os.makedirs(os.path.join(project, "tree/opt/app/bin"))
    with open(os.path.join(project, "tree/etc/app/app.conf"), "w") as f:
        f.write("level = 1\n")
    with open(os.path.join(project, "tree/opt/app/bin/tool"), "wb") as f:
        f.write(bytes(range(256)) * 800)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.path.join(work, "home"), "TMPDIR": work,
           "CORVANE_BACKEND": url, "CORVANE_TOKEN": TOKEN}
    os.makedirs(env["HOME"])
    run_cvk(cvk, ["init", "--persist", "/data", "--pre-enroll", "--device-name", LABEL], env, project)
    run_cvk(cvk, ["prepare", "-t", "tree", "--post-install", "/opt/app/bin/tool --done"], env, project)
    run_cvk(cvk, ["-t", "browser", "-t", "ci", "release", "--name", NAME], env, project)
    with open(os.path.join(project, "manifest.json")) as f:
        return json.load(f)


def make_second_release(cvk, url, work):
    """The next release of the same project: app.conf rewritten in place, a new tool, the rest as it was, sent
    with --incremental; the manifest cvk wrote."""
    project = os.path.join(work, "project")
    with open(os.path.join(project, "tree/etc/app/app.conf"), "w") as f:
        f.write("level = 2\n")
    with open(os.path.join(project, "tree/opt/app/bin/helper"), "w") as f:
        f.write("#!/bin/sh\n")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.path.join(work, "home"), "TMPDIR": work,
           "CORVANE_BACKEND": url, "CORVANE_TOKEN": TOKEN}
    run_cvk(cvk, ["prepare", "-t", "tree", "--post-install", "/opt/app/bin/tool --done"], env, project)
    run_cvk(cvk, ["-t", "browser", "-t", "ci", "release", "--name", "second", "--incremental"], env, project)
    with open(os.path.join(project, "manifest.json")) as f:
        return json.load(f)


def open_browser(work):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--window-size=1280,1500",
                 "--user-data-dir=" + os.path.join(work, "chromium-profile")]:
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(20)
    driver.set_script_timeout(5)
    return driver


def text_of(driver, element_id):
    from selenium.webdriver.common.by import By
    return driver.find_element(By.ID, element_id).text


def wait_for(driver, element_id, after):
    """Wait for the page that a click leads to: a click returns before the next page is there."""
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import WebDriverWait
    try:
        WebDriverWait(driver, PAGE_SECONDS).until(expected_conditions.presence_of_element_located((By.ID, element_id)))
    except TimeoutException:
        raise Failure(f"{after}, no #{element_id} within {PAGE_SECONDS} s: {driver.page_source[:500]}")


def follow(driver, css, element_id):
    """Click the one link `css` and wait for the element `element_id` of the page it leads to."""
    from selenium.webdriver.common.by import By
    links = driver.find_elements(By.CSS_SELECTOR, css)
    check(len(links) == 1, f"expected one link {css}, found {len(links)} on {driver.current_url}")
    links[0].click()
    wait_for(driver, element_id, f"followed {css}")


def no_alert(driver):
    from selenium.common.exceptions import NoAlertPresentException
    try:
        text = driver.switch_to.alert.text
    except NoAlertPresentException:
        return
    raise Failure(f"a script ran on {driver.current_url}: alert {text!r}")


def browse(driver, url, manifest, screenshot):
    from selenium.webdriver.common.by import By

    # Without a session every page is the sign-in form, and the token goes in the form, not the address.
    driver.get(url + "/")
    check(driver.find_elements(By.ID, "token"), "the first page is not the sign-in form")
    check(not driver.find_elements(By.ID, "tag-sets"), "the releases show before signing in")
    driver.find_element(By.ID, "token").send_keys(TOKEN)
    driver.find_element(By.ID, "sign-in").click()
    wait_for(driver, "tag-sets", "signed in")
    check(TOKEN not in driver.current_url, "the token is in the address")
    check(driver.get_cookie("cvk_session")["httpOnly"], "the session cookie is readable by scripts")
    check(driver.get_cookie("cvk_session")["sameSite"] == "Strict", "the session cookie is not SameSite=Strict")
    no_alert(driver)

    # The front page: the tag set with its current release, and the registered device.
    row = driver.find_element(By.CSS_SELECTOR, "tr.tag-set")
    cells = [cell.text for cell in row.find_elements(By.TAG_NAME, "td")]
    check(cells[0].split() == ["browser", "ci"], f"tags shown: {cells[0]!r}")
    check(cells[1] == str(manifest["version"]), f"version shown: {cells[1]!r}")
    check(cells[2] == NAME, f"name shown: {cells[2]!r}")
    check(cells[3] == manifest["id"], f"id shown: {cells[3]!r}")
    check(cells[4].endswith(" UTC"), f"time shown: {cells[4]!r}")
    check(cells[5] == str(len(manifest["files"])), f"asset count shown: {cells[5]!r}")
    check(text_of(driver, "enrollment-tokens") == "1", "enrollment tokens")
    check(text_of(driver, "device-count") == "1", "devices")
    check(driver.find_element(By.CSS_SELECTOR, "td.device-label").text == LABEL, "device label")

    follow(driver, "a.tag-set-link", "releases")
    follow(driver, "a.release-link", "release-version")
    no_alert(driver)

    # The release page, value by value against the manifest cvk wrote.
    check(text_of(driver, "release-version") == str(manifest["version"]), "version")
    check(text_of(driver, "release-name") == NAME, f"name: {text_of(driver, 'release-name')!r}")
    check(driver.find_element(By.TAG_NAME, "h1").text == NAME, "title")
    check(text_of(driver, "release-id") == manifest["id"], "id")
    check(text_of(driver, "release-ts") == manifest["ts"], "timestamp")
    seconds = int(manifest["ts"].split(".")[0])
    check(text_of(driver, "release-time") == time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seconds)),
          f"time: {text_of(driver, 'release-time')!r}")
    check(text_of(driver, "post-install") == manifest["post_install"], "post-install script")
    check(text_of(driver, "pre-install") == "none", "pre-install script")
    check(text_of(driver, "signature-status") == "verifies with this server's signing key (remote signing)",
          f"signature: {text_of(driver, 'signature-status')!r}")
    check(text_of(driver, "signature") == manifest["signature"], "signature text")
    check(text_of(driver, "no-backup") != "", "a first release has no backup")
    rows = driver.find_elements(By.CSS_SELECTOR, "tr.asset")
    check(len(rows) == len(manifest["files"]), f"{len(rows)} asset rows for {len(manifest['files'])} files")
    shown = {}
    for r in rows:
        shown[r.find_element(By.CLASS_NAME, "asset-name").text] = {
            "location": r.find_element(By.CLASS_NAME, "asset-location").text,
            "hash": r.find_element(By.CLASS_NAME, "asset-hash").text,
            "size": r.find_element(By.CLASS_NAME, "asset-size").text,
            "link": r.find_element(By.CSS_SELECTOR, "td.asset-link a").get_attribute("href"),
        }
    for f in manifest["files"]:
        got = shown.get(f["name"])
        check(got is not None, f"asset {f['name']} not shown")
        check(got["location"] == f["install_location"], f"install location of {f['name']}: {got['location']!r}")
        check(got["hash"] == f["hash"], f"hash of {f['name']}")
        check(got["link"] == f["download_location"], f"download link of {f['name']}: {got['link']!r}")
        check("bytes" in got["size"], f"size of {f['name']}: {got['size']!r}")
    raw = json.loads(text_of(driver, "raw-manifest"))
    check(raw == manifest, "the raw manifest is not the manifest cvk wrote")

    # The name is text in the document: no script element came from it.
    check(not driver.find_elements(By.TAG_NAME, "script"), "a script element is in the page")
    check(html.escape(NAME, quote=False) in driver.page_source, "the name is not escaped in the source")
    no_alert(driver)
    if screenshot:
        height = driver.execute_script("return document.body.scrollHeight")
        driver.set_window_size(1280, min(max(height + 40, 800), 2400))
        driver.save_screenshot(screenshot)


def browse_changes(driver, url, first, second):
    """The second release's page marks each asset against the first release, and lists the changes alone."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import WebDriverWait

    def shown(locator):
        return WebDriverWait(driver, 10).until(EC.presence_of_element_located(locator),
                                               f"{locator} not shown on {driver.current_url}")

    before = {f["install_location"]: f["hash"] for f in first["files"]}
    expected = {}
    for f in second["files"]:
        old = before.get(f["install_location"])
        expected[f["name"]] = "new" if old is None else "unchanged" if old == f["hash"] else "changed"
    check(sorted(expected.values()) == ["changed", "new", "unchanged"], f"the second release changes {expected}")

    driver.get(url + "/")
    shown((By.CSS_SELECTOR, "a.tag-set-link")).click()
    shown((By.ID, "releases"))
    rows = driver.find_elements(By.CSS_SELECTOR, "tr.release")
    check(len(rows) == 2, f"{len(rows)} releases in the history")
    check(rows[0].find_element(By.CLASS_NAME, "release-payloads").text == str(len(second["files"])),
          "payload count in the history")
    check("bytes" in rows[0].find_element(By.CLASS_NAME, "release-size").text, "size in the history")
    rows[0].find_element(By.CSS_SELECTOR, "a.release-link").click()
    counts = shown((By.ID, "changes"))
    check(text_of(driver, "release-name") == "second", "the second release's page")
    for change in ["new", "changed", "unchanged"]:
        check(text_of(driver, "change-" + change) == "1", f"{change}: {counts.text!r}")
    check(text_of(driver, "change-removed") == "0", f"removed: {counts.text!r}")
    marks = {r.find_element(By.CLASS_NAME, "asset-name").text: r.find_element(By.CLASS_NAME, "asset-change").text
             for r in driver.find_elements(By.CSS_SELECTOR, "tr.asset")}
    check(marks == expected, f"marks {marks}, expected {expected}")

    driver.find_element(By.ID, "show-changes").click()
    shown((By.ID, "show-all"))
    marks = {r.find_element(By.CLASS_NAME, "asset-name").text: r.find_element(By.CLASS_NAME, "asset-change").text
             for r in driver.find_elements(By.CSS_SELECTOR, "tr.asset")}
    check(marks == {n: c for n, c in expected.items() if c != "unchanged"}, f"the changes alone: {marks}")
    no_alert(driver)


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    cvk, devserver = sys.argv[1], sys.argv[2]
    screenshot = sys.argv[3] if len(sys.argv) > 3 else None
    if not shutil.which("chromium"):
        skip("chromium is not installed")
    if not os.access(CHROMEDRIVER, os.X_OK):
        skip("chromium-driver is not installed")
    try:
        import selenium  # noqa: F401
    except ImportError:
        skip("python3-selenium is not installed")

    work = tempfile.mkdtemp(prefix="cvk-browser-")
    server, driver, ok = None, None, False
    try:
        server, url = start_server(devserver, work)
        manifest = make_release(cvk, url, work)
        driver = open_browser(work)
        browse(driver, url, manifest, screenshot)
        second = make_second_release(cvk, url, work)
        browse_changes(driver, url, manifest, second)
        ok = True
    except Failure as e:
        print(f"FAILED: {e}")
    finally:
        if driver:
            driver.quit()
        if server:
            server.terminate()
            try:
                code = server.wait(timeout=20)
            except subprocess.TimeoutExpired:
                server.kill()
                code = "killed"
            if code != 0:
                ok = False
                print(f"FAILED: cvk-devserver ended with {code}")
        if not ok:
            with open(os.path.join(work, "server.log"), errors="replace") as f:
                print("cvk-devserver log:\n" + f.read()[-4000:])
        shutil.rmtree(work, ignore_errors=True)
    print("the pages show the release" if ok else "the pages do not show the release")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
