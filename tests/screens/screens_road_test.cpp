// SPDX-License-Identifier: Apache-2.0
// The challenge screens driven only through their actions, against the sandbox service.
#include "support/client_fixture.hpp"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;

// A native text field that shows what the code input tells it to.
struct TerminalField : NativeTextField {
  void setText(std::string value) override { text = std::move(value); }
  void becomeFirstResponder() override {}
  std::string text;
};

class ScreensRoadTest : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    sandbox::ProjectSettings settings;
    settings.name = "Road Demo";
    settings.overallLimit = 1;
    settings.mobileLimit = 1;
    settings.tabletLimit = 0;
    settings.computerLimit = 0;
    settings.primaryColor = "#112233";
    configure(settings);
  }

  void configure(sandbox::ProjectSettings settings) {
    sandbox.configureProject("proj", std::move(settings));
  }

  // Attaches another phone of alice's and waits for the reply; returns its device ID.
  std::string attachOtherDevice() {
    auto client = makeClient("proj", platform(phoneFacts(randomUUID())));
    client->setUserID("alice");
    std::atomic<bool> done = false;
    client->attach(std::nullopt, [&done](const ZelkAttachResponse&) { done = true; });
    EXPECT_TRUE(waitFor([&] { return done.load(); }));
    others.push_back(client);
    return client->deviceID().value_or("");
  }

  // This device's client and container; waits until the challenge its attach raises shows.
  void showChallenge() {
    zelk = makeClient("proj");
    zelk->setUserID("alice");
    container = ZelkContainer::create(zelk);
    ASSERT_TRUE(waitFor([&] {
      return container->challengeVisible() && container->viewModel()->challengeDetails() &&
             !container->viewModel()->currentDeviceID().empty();
    }));
    view = container->challengeView();
    ASSERT_TRUE(view);
    ASSERT_EQ(view->top().name(), "ChallengeEntryView");
  }

  std::string challengeID() const { return container->viewModel()->challengeDetails()->_id; }

  // Goes on from the entry screen to the limiter and waits until it has loaded.
  DeviceLimiterView& openLimiter() {
    EXPECT_TRUE(view->top().perform("verifyToContinue"));
    EXPECT_EQ(view->top().name(), "DeviceLimiterView");
    auto& limiter = static_cast<DeviceLimiterView&>(view->top());
    EXPECT_TRUE(waitFor([&] { return limiter.deviceLimitState() && !loading(); }));
    return limiter;
  }

  bool loading() const { return container->viewModel()->loadingDevices(); }

  // Types `code` into the input one character at a time, as a person would.
  void type(VerificationCodeView& screen, const std::string& code) {
    for (std::size_t i = 0; i < OTPInput::kBoxCount; ++i) screen.input().field(i).attach(fields[i]);
    for (char c : code) {
      OTPField& box = screen.input().field(static_cast<std::size_t>(screen.input().currentFocus()));
      box.coordinator()->shouldChangeCharacters(box.text(), 0, std::string(1, c));
      screen.input().update();
    }
  }

  std::size_t requestsTo(const std::string& path) {
    std::size_t count = 0;
    for (const auto& request : sandbox.requests()) count += request.path == path;
    return count;
  }

  std::vector<std::shared_ptr<Zelk>> others;
  std::shared_ptr<Zelk> zelk;
  std::shared_ptr<ZelkContainer> container;
  std::shared_ptr<ChallengeView> view;
  std::array<TerminalField, OTPInput::kBoxCount> fields;
};

TEST_F(ScreensRoadTest, AWholeChallengeFromEntryToContinue) {
  auto settings = sandbox.projectSettings("proj");
  settings.requireVerification = true;
  configure(settings);
  sandbox.configureUser("proj", "alice", {"alice@example.com", ""});
  const std::string other = attachOtherDevice();
  showChallenge();

  EXPECT_EQ(view->top().elements()[1].text, "Start your own Road Demo account today");
  ASSERT_TRUE(view->top().perform("verifyToContinue"));
  ASSERT_EQ(view->top().name(), "VerificationOptionsView");
  ASSERT_TRUE(view->top().perform("requestEmailCode"));
  EXPECT_EQ(view->top().elements()[4].children.at(0).kind, ElementKind::progress);
  ASSERT_TRUE(waitFor([&] { return view->top().name() == "VerificationCodeView"; }));

  auto& code = static_cast<VerificationCodeView&>(view->top());
  EXPECT_EQ(code.message(), "We've sent a code to email. Please enter the code below.");
  EXPECT_EQ(code.resendLabel(), "Resend in 30 seconds");
  // The code went out through the library's own client, under its placeholder client ID.
  const auto attempts = bodies("/v2/challenge/attempt");
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0]["channel"], "email");
  for (const auto& request : sandbox.requests()) {
    if (request.path != "/v2/challenge/attempt") continue;
    EXPECT_NE(std::find(request.headers.begin(), request.headers.end(),
                        std::pair<std::string, std::string>(
                            "Authorization", "Basic 5B3F2E9A-7C41-4D8E-9A06-1F2C3B4D5E6F:")),
              request.headers.end());
  }

  const auto sent = sandbox.lastCode(challengeID());
  ASSERT_TRUE(sent);
  type(code, *sent);
  EXPECT_EQ(code.code(), *sent);
  EXPECT_EQ(fields[5].text, sent->substr(5));
  ASSERT_TRUE(code.perform("verifyCode"));
  ASSERT_TRUE(waitFor([&] { return view->top().name() == "DeviceLimiterView"; }));

  auto& limiter = static_cast<DeviceLimiterView&>(view->top());
  ASSERT_TRUE(waitFor([&] { return limiter.deviceLimitState() && !loading(); }));
  EXPECT_TRUE(limiter.isOverDeviceLimit());
  EXPECT_EQ(limiter.elements()[1].text, "Too many devices using this account.");
  EXPECT_EQ(limiter.devicesToLogout(), "To proceed, log out of 1 mobile from the devices below.");
  ASSERT_TRUE(limiter.perform("toggle:" + other));
  ASSERT_TRUE(limiter.perform("logOut"));
  // The reload may finish before the detach group clears its flag, or after.
  ASSERT_TRUE(waitFor([&] {
    return !limiter.isOverDeviceLimit() && !loading() && !container->viewModel()->detachLoading();
  }));
  EXPECT_EQ(limiter.elements()[1].children.at(0).text, "Verification complete");
  EXPECT_EQ(limiter.elements().back().text, "Continue to Road Demo");

  ASSERT_TRUE(limiter.perform("logOut"));
  EXPECT_FALSE(container->challengeVisible());
  EXPECT_FALSE(container->challengeView());
}

TEST_F(ScreensRoadTest, ARejectedCodeLeavesTheUserOnTheCodeScreen) {
  auto settings = sandbox.projectSettings("proj");
  settings.requireVerification = true;
  configure(settings);
  sandbox.configureUser("proj", "alice", {"", "+15550100"});
  attachOtherDevice();
  showChallenge();
  ASSERT_TRUE(view->top().perform("verifyToContinue"));
  ASSERT_TRUE(view->top().perform("requestTextCode"));
  ASSERT_TRUE(waitFor([&] { return view->top().name() == "VerificationCodeView"; }));
  auto& code = static_cast<VerificationCodeView&>(view->top());
  EXPECT_EQ(code.message(), "We've sent a code to text. Please enter the code below.");
  // The countdown runs on the main queue, once a second.
  ASSERT_TRUE(waitFor([&] { return code.secondsToResend() == 29; }));
  EXPECT_EQ(code.resendLabel(), "Resend in 29 seconds");

  std::string wrong = *sandbox.lastCode(challengeID());
  wrong[0] = wrong[0] == '1' ? '2' : '1';
  type(code, wrong);
  ASSERT_TRUE(code.perform("verifyCode"));
  EXPECT_TRUE(code.verifying());
  ASSERT_TRUE(waitFor([&] { return !code.verifying(); }));
  EXPECT_FALSE(code.verified());
  EXPECT_EQ(view->stack().size(), 3u);
  EXPECT_EQ(code.code(), wrong);
  EXPECT_TRUE(code.elements()[6].enabled);

  // Once the countdown is over, a resend restarts it when the service has answered.
  for (int i = 0; i < 29; ++i) code.tick();
  ASSERT_TRUE(code.perform("resend"));
  ASSERT_TRUE(waitFor([&] { return code.secondsToResend() == 30; }));
  EXPECT_EQ(bodies("/v2/challenge/resend").size(), 1u);

  // Back on the options, the text option can be used anew; each use is recorded.
  ASSERT_TRUE(view->back());
  EXPECT_EQ(view->top().name(), "VerificationOptionsView");
  EXPECT_FALSE(static_cast<VerificationOptionsView&>(view->top()).smsCodeSent());
  const auto channels = [&] { return *container->viewModel()->challengeDetails()->channels; };
  const auto before = channels();
  ASSERT_TRUE(view->top().perform("requestTextCode"));
  ASSERT_TRUE(waitFor([&] { return view->stack().size() == 3; }));
  auto expected = before;
  expected.push_back(ChallengeChannel::text);
  EXPECT_EQ(channels(), expected);
}

TEST_F(ScreensRoadTest, ADoubleTapOnVerifyKeepsOneLimiter) {
  auto settings = sandbox.projectSettings("proj");
  settings.requireVerification = true;
  configure(settings);
  sandbox.configureUser("proj", "alice", {"alice@example.com", ""});
  attachOtherDevice();
  showChallenge();
  ASSERT_TRUE(view->top().perform("verifyToContinue"));
  ASSERT_TRUE(view->top().perform("requestEmailCode"));
  ASSERT_TRUE(waitFor([&] { return view->top().name() == "VerificationCodeView"; }));
  auto& code = static_cast<VerificationCodeView&>(view->top());
  EXPECT_EQ(code.input().typeText(*sandbox.lastCode(challengeID())), 6u);
  ASSERT_TRUE(code.perform("verifyCode"));
  ASSERT_TRUE(code.perform("verifyCode"));
  ASSERT_TRUE(waitFor([&] { return bodies("/v2/challenge/verify").size() == 2 && !loading(); }));
  settle(*zelk);
  ASSERT_EQ(view->stack().size(), 4u);
  EXPECT_EQ(view->stack()[3], code.destination());
  EXPECT_EQ(requestsTo("/v2/challenge/" + challengeID() + "/devices"), 1u);
}

TEST_F(ScreensRoadTest, LoggingOutThreeDevicesReloadsAfterEachAndThenClearsTheFlag) {
  std::vector<std::string> extra;
  for (int i = 0; i < 3; ++i) extra.push_back(attachOtherDevice());
  showChallenge();
  auto& limiter = openLimiter();
  ASSERT_EQ(container->viewModel()->attachedDevices().size(), 4u);

  // What the service and the list say when `detachLoading` clears.
  std::size_t detachesWhenCleared = 0;
  std::size_t extrasWhenCleared = 0;
  bool wasDetaching = false;
  container->viewModel()->subscribe([&] {
    const auto& model = *container->viewModel();
    if (!model.detachLoading() && wasDetaching) {
      detachesWhenCleared = bodies("/v2/access/detach").size();
      for (const ZelkDevice& device : model.attachedDevices()) {
        extrasWhenCleared += std::count(extra.begin(), extra.end(), device.id);
      }
    }
    wasDetaching = model.detachLoading();
  });

  for (const std::string& device : extra) ASSERT_TRUE(limiter.perform("toggle:" + device));
  ASSERT_TRUE(limiter.perform("logOut"));
  EXPECT_TRUE(limiter.selected().empty());
  EXPECT_TRUE(container->viewModel()->detachLoading());
  EXPECT_FALSE(limiter.elements()[4].enabled);  // the list
  EXPECT_EQ(limiter.elements().back().children.at(0).kind, ElementKind::progress);

  ASSERT_TRUE(waitFor([&] { return !container->viewModel()->detachLoading(); }));
  EXPECT_EQ(detachesWhenCleared, 3u);
  EXPECT_EQ(extrasWhenCleared, 0u);
  // One reload after each detach.
  ASSERT_TRUE(waitFor([&] { return !loading(); }));
  settle(*zelk);
  EXPECT_EQ(requestsTo("/v2/challenge/" + challengeID() + "/devices"), 4u);
  EXPECT_EQ(container->viewModel()->attachedDevices().size(), 1u);
  EXPECT_FALSE(limiter.isOverDeviceLimit());
}

TEST_F(ScreensRoadTest, TheRowsShowTheDevicesAndTheirSelection) {
  const std::string other = attachOtherDevice();
  showChallenge();
  auto& limiter = openLimiter();
  const auto rows = [&] { return limiter.elements()[4].children; };
  ASSERT_EQ(rows().size(), 2u);
  const auto rowOf = [&](const std::string& id) {
    for (const Element& row : rows()) {
      if (row.action == "toggle:" + id) return row;
    }
    ADD_FAILURE() << "no row for " << id;
    return Element{};
  };
  const Element mine = rowOf(*zelk->deviceID());
  EXPECT_EQ(mine.children.at(1).image, "iphone");
  EXPECT_EQ(mine.children.at(2).children.at(0).text, "This device");
  EXPECT_EQ(mine.children.at(2).children.at(0).foreground, Paint::of(Paint::Role::red));
  EXPECT_EQ(rowOf(other).children.at(2).children.at(0).text, "iOS");

  EXPECT_EQ(rowOf(other).background, Paint::of(Paint::Role::background));
  ASSERT_TRUE(limiter.perform("toggle:" + other));
  EXPECT_TRUE(rowOf(other).selected);
  EXPECT_EQ(rowOf(other).children.at(0).image, "checkmark.circle.fill");
  EXPECT_EQ(rowOf(other).background, Paint::of(Paint::Role::fill));
  ASSERT_TRUE(limiter.perform("toggle:" + other));
  EXPECT_FALSE(rowOf(other).selected);
  EXPECT_EQ(rowOf(other).children.at(0).image, "circle");
}

TEST_F(ScreensRoadTest, SelectingThisDeviceLogsItOut) {
  attachOtherDevice();
  showChallenge();
  bool loggedOut = false;
  zelk->onLogoutCurrentDevice = [&] { loggedOut = true; };
  auto& limiter = openLimiter();
  ASSERT_TRUE(limiter.perform("toggle:" + *zelk->deviceID()));
  ASSERT_TRUE(limiter.perform("logOut"));
  // The service's logout order on the stream and the detach reply both end the session.
  ASSERT_TRUE(waitFor([&] { return loggedOut && !zelk->deviceID(); }));
  ASSERT_TRUE(waitFor([&] { return !container->viewModel()->detachLoading() && !loading(); }));
  EXPECT_FALSE(limiter.isOverDeviceLimit());
}

TEST_F(ScreensRoadTest, OverTheLimitWithNothingSelectedTheButtonClosesTheChallenge) {
  attachOtherDevice();
  showChallenge();
  auto& limiter = openLimiter();
  ASSERT_TRUE(limiter.isOverDeviceLimit());
  EXPECT_EQ(limiter.elements().back().text, "Log out the selected devices");
  EXPECT_EQ(limiter.elements().back().background, Paint::of(Paint::Role::red));
  ASSERT_TRUE(limiter.perform("logOut"));
  EXPECT_FALSE(container->challengeVisible());
  settle(*zelk);
  EXPECT_EQ(requestsTo("/v2/access/detach"), 0u);
}

TEST_F(ScreensRoadTest, ADetachRefusedUnderTheCapOnChangesSaysWhenTheNextIsAllowed) {
  const std::string other = attachOtherDevice();
  showChallenge();
  auto& limiter = openLimiter();
  const std::size_t rows = limiter.elements().size();
  EXPECT_FALSE(limiter.nextChangeAt());
  sandbox.script("detach", 409,
                 R"({"error": "You can change devices again on 2027-01-08.",
                     "next_change_at": "2027-01-08T12:00:00.000Z"})");
  ASSERT_TRUE(limiter.perform("toggle:" + other));
  ASSERT_TRUE(limiter.perform("logOut"));
  ASSERT_TRUE(waitFor([&] { return limiter.nextChangeAt().has_value(); }));
  settle(*zelk);
  EXPECT_EQ(limiter.nextChangeAt(), iso8601Full().date("2027-01-08T12:00:00.000Z"));
  EXPECT_TRUE(limiter.isOverDeviceLimit());
  ASSERT_EQ(limiter.elements().size(), rows + 1);
  EXPECT_EQ(limiter.elements()[5].plainText(),
            "text in red: You can change devices again on January 8, 2027.");
  useBuiltinTranslations("de");
  EXPECT_EQ(limiter.elements()[5].text, "Sie können Geräte ab dem 8. Januar 2027 wieder wechseln.");
  stopBuiltinTranslations();

  // The next try that goes through takes the line away.
  ASSERT_TRUE(limiter.perform("toggle:" + other));
  ASSERT_TRUE(limiter.perform("logOut"));
  EXPECT_FALSE(limiter.nextChangeAt());
  ASSERT_TRUE(waitFor([&] { return !container->viewModel()->detachLoading() && !loading(); }));
  EXPECT_FALSE(limiter.isOverDeviceLimit());
}

TEST_F(ScreensRoadTest, OptionsScreensShareOneQuietCodeClient) {
  attachOtherDevice();
  showChallenge();
  StdoutCapture output;
  std::vector<std::shared_ptr<VerificationOptionsView>> screens;
  for (int i = 0; i < 5; ++i) {
    screens.push_back(VerificationOptionsView::create(container->viewModel(), zelk));
  }
  auto& client = ZelkInternals::of(*zelk);
  EXPECT_EQ(client.codeRequestClient(), client.codeRequestClient());
  EXPECT_EQ(ZelkInternals::of(*client.codeRequestClient()).transport, client.transport);
  // The placeholder client has no user, but it does not attach on lifecycle changes.
  center->post(AppNotification::didBecomeActive);
  settle(*zelk);
  EXPECT_EQ(output.take().find("userID must not be nil"), std::string::npos);
}

}  // namespace
}  // namespace zelk::testing
