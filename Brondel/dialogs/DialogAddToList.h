// DialogAddToList: "Select Titles to Join": the site's mailing lists, several of which may be chosen;
// "Join" gives the numbers (tokens) of the chosen lists.
#pragma once
#include <QDialog>
#include <cstdint>
#include <utility>
#include <vector>

class QListWidget;

class DialogAddToList : public QDialog {
  Q_OBJECT
 public:
  enum : int { kTitles = 1168 };

  // The lists as (token, title); shown sorted by title.
  explicit DialogAddToList(const std::vector<std::pair<int32_t, QString>>& titles, QWidget* parent = nullptr);
  // The tokens of the chosen lists, top to bottom; none when nothing is chosen.
  std::vector<int32_t> Chosen() const;

 private:
  QListWidget* m_titles;
};
