#pragma once
// A Ui that records what it was asked to show and answers dialogs from a
// queue of prepared answers (Action when the queue is empty). For tests.

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "framework/Ui.h"

class RecordingUi : public Ui::Interface {
 public:
  void MessageBox(const std::string& text) override {
    std::lock_guard<std::mutex> hold(mLock);
    mMessageBoxes.push_back(text);
  }

  Ui::Answer ShowMessageDialog(const Ui::MessageDialog& dialog) override {
    std::function<void()> raise;
    Ui::Answer answer = Ui::Answer::Action;
    {
      std::lock_guard<std::mutex> hold(mLock);
      mDialogs.push_back(dialog);
      if (!mAnswers.empty()) {
        answer = mAnswers.front();
        mAnswers.pop_front();
      }
      raise = std::move(mRaiseOnDialog);
      mRaiseOnDialog = nullptr;
    }
    if (raise) raise();
    return answer;
  }

  void Beep() override {
    std::lock_guard<std::mutex> hold(mLock);
    ++mBeeps;
  }

  void QueueAnswer(Ui::Answer answer) {
    std::lock_guard<std::mutex> hold(mLock);
    mAnswers.push_back(answer);
  }
  // The next dialog calls fn (which may throw) before it answers.
  void RaiseOnNextDialog(std::function<void()> fn) {
    std::lock_guard<std::mutex> hold(mLock);
    mRaiseOnDialog = std::move(fn);
  }

  std::vector<std::string> MessageBoxes() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mMessageBoxes;
  }
  std::vector<Ui::MessageDialog> Dialogs() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mDialogs;
  }
  int Beeps() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mBeeps;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mLock);
    mMessageBoxes.clear();
    mDialogs.clear();
    mAnswers.clear();
    mBeeps = 0;
  }

 private:
  mutable std::mutex mLock;
  std::vector<std::string> mMessageBoxes;
  std::vector<Ui::MessageDialog> mDialogs;
  std::deque<Ui::Answer> mAnswers;
  std::function<void()> mRaiseOnDialog;
  int mBeeps = 0;
};
