// CSelectorWnd: master and detail lists (see the header).
#include "Brondel/views/CSelectorWnd.h"

#include <QComboBox>
#include <QPushButton>

#include "Brondel/controls/UiHelpers.h"

CSelectorWnd::CSelectorWnd(QWidget* upper, QWidget* lower, QWidget* parent)
    : QWidget(parent), m_upper(upper), m_lower(lower) {
  setAutoFillBackground(true);
  // The whole window, header band included, is painted in the button colour.
  QPalette p = palette();
  p.setColor(QPalette::Window, p.color(QPalette::Button));
  setPalette(p);
  m_choice = new QComboBox(this);
  SetControlId(m_choice, kChoiceId);
  // Fixed pixel positions that all fit within the kBandHeight (34) band.
  m_choice->setGeometry(1, 1, 179, 28);
  m_go = new QPushButton(tr("View"), this);
  SetControlId(m_go, kGoId);
  m_go->setGeometry(190, 1, 50, 31);
  m_back = new QPushButton(tr("Back"), this);
  SetControlId(m_back, kBackId);
  m_back->setGeometry(250, 1, 50, 31);
  // activated fires only when the user picks an entry, not on setCurrentIndex, so m_picked records
  // only the administrator's choice.
  connect(m_choice, &QComboBox::activated, this, [this] { m_picked = true; });
  connect(m_go, &QPushButton::clicked, this, &CSelectorWnd::Go);
  connect(m_back, &QPushButton::clicked, this, &CSelectorWnd::Back);
  // Reparenting makes both lists children, so Qt deletes them with this window.
  m_upper->setParent(this);
  m_lower->setParent(this);
  Layout();
}

CSelectorWnd::~CSelectorWnd() = default;

void CSelectorWnd::ClearChoices() {
  m_choice->clear();
  // The pick is forgotten so the next AddChoice offers the first entry again.
  m_picked = false;
}

void CSelectorWnd::RemoveChoice(const QVariant& data) {
  const int index = m_choice->findData(data);
  if (index >= 0) m_choice->removeItem(index);
}

void CSelectorWnd::AddChoice(const QString& text, const QVariant& data) {
  int at = 0;
  // The new entry goes after every entry that compares equal ignoring case. Adding "Beta" to
  // "alpha", "beta" therefore lands at index 2.
  while (at < m_choice->count() && QString::compare(m_choice->itemText(at), text, Qt::CaseInsensitive) <= 0)
    ++at;
  // The administrator's choice stays; until there is one, the first entry is offered.
  const QVariant chosen = m_choice->currentIndex() >= 0 ? m_choice->currentData() : QVariant();
  m_choice->insertItem(at, text, data);
  // The chosen entry is looked up again by data because the insertion may shift it. For example,
  // "beta" at 1 moves to 2 when "aardvark" goes in at 0.
  m_choice->setCurrentIndex(m_picked && chosen.isValid() ? m_choice->findData(chosen) : 0);
}

void CSelectorWnd::Layout() {
  QWidget* shown = Shown();
  // Checked before showing: true only when the list about to be shown was hidden, as after Go or
  // Back switches modes. A plain resize leaves it visible and emits nothing.
  const bool changed = !shown->isVisibleTo(this);
  QWidget* hidden = m_mode == kUpper ? m_lower : m_upper;
  hidden->hide();
  // The list fills the area below the band, with its height clamped at zero for a very short
  // window.
  shown->setGeometry(0, kBandHeight, width(), std::max(0, height() - kBandHeight));
  shown->show();
  m_back->setEnabled(m_mode == kLower);
  if (changed) emit shownChanged();
}

void CSelectorWnd::Go() {
  const int index = m_choice->currentIndex();
  // An empty choice box makes Go do nothing.
  if (index < 0) return;
  OnGo(index, m_choice->itemData(index));
  // OnGo may switch the mode. Layout then shows the other list and emits shownChanged. The base
  // OnGo changes nothing, so the master list stays.
  Layout();
}

void CSelectorWnd::Back() {
  if (m_mode != kLower) return;
  m_mode = kUpper;
  Layout();
}

void CSelectorWnd::OnGo(int, const QVariant&) {}

bool CSelectorWnd::HandleCommand(int command) {
  auto* target = dynamic_cast<CommandTarget*>(Shown());
  return target && target->HandleCommand(command);
}

bool CSelectorWnd::IsCommandEnabled(int command) const {
  auto* target = dynamic_cast<CommandTarget*>(Shown());
  return target && target->IsCommandEnabled(command);
}

void CSelectorWnd::AddCommands(QMenu& menu) {
  if (auto* target = dynamic_cast<CommandTarget*>(Shown())) target->AddCommands(menu);
}

void CSelectorWnd::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Layout();
}

void CSelectorWnd::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  Shown()->setFocus();
}

void CVHostSelectorWnd::OnGo(int, const QVariant& data) {
  // The token is the entry's data as int (0 when it does not convert). Go's Layout call does the
  // actual switch to the detail list.
  emit hostChosen(data.toInt());
  SetMode(kLower);
}

void CTitleSelectorWnd::OnGo(int, const QVariant& data) {
  emit listChosen(data.toInt());
  SetMode(kLower);
}
