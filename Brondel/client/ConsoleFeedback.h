// ConsoleFeedback: how the console's non-graphical code (the connection record) reaches the user: the
// wait cursor around an exchange and the error message boxes, named by string id. The window supplies
// the real one; tests supply one that records what would have been shown.
#pragma once

class ConsoleFeedback {
 public:
  virtual ~ConsoleFeedback() = default;
  virtual void BeginWait() = 0;
  virtual void EndWait() = 0;
  // A message box with the error icon: text and caption are string ids; caption 0 is the main
  // window's title.
  virtual void ShowError(int textId, int captionId = 0) = 0;
};

// The wait cursor for one scope; a null feedback shows nothing.
class ScopedWait {
 public:
  explicit ScopedWait(ConsoleFeedback* feedback) : m_feedback(feedback) {
    if (m_feedback) m_feedback->BeginWait();
  }
  ~ScopedWait() {
    if (m_feedback) m_feedback->EndWait();
  }
  ScopedWait(const ScopedWait&) = delete;
  ScopedWait& operator=(const ScopedWait&) = delete;

 private:
  ConsoleFeedback* m_feedback;
};
