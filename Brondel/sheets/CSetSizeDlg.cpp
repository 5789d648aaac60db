// CSetSizeDlg: the size dialog and the size captions (see the header).
#include "Brondel/sheets/CSetSizeDlg.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/controls/UiHelpers.h"

QString SizeCaption(int32_t value) {
  if (value == -1) return LoadStringOrUnknownQ(kStrUnlimited);
  // Any value other than -1 is formatted as an unsigned size.
  return QString::fromStdString(FormatSize(uint32_t(value)));
}

int32_t ReadSizeCaption(const QString& caption) {
  if (caption.isEmpty()) return -1;
  ParseSizeString parser;
  // The caption is read as Latin-1 text. Any parser result other than kParsed gives -1, the same
  // as an empty caption.
  if (parser.Parse(caption.toLatin1().constData()) != ParseSizeString::kParsed) return -1;
  const double v = parser.Value();
  // A value below 1, including 0, reads as unlimited.
  if (v < 1) return -1;
  // Large values clamp rather than wrap: a parsed value of 3000000000 gives 0x7FFFFFFF.
  return v >= 2147483647.0 ? int32_t(0x7FFFFFFF) : int32_t(v);
}

CSetSizeDlg::CSetSizeDlg(QWidget* parent)
    : QDialog(parent),
      m_prompt(new QLabel(tr("Give a threshold value here:"), this)),
      m_unit(new QLabel(tr("bytes"), this)),
      m_choice(new QButtonGroup(this)),
      m_edit(new QLineEdit(this)) {
  setWindowTitle(tr("Value of Size"));
  SetControlId(m_prompt, kPrompt);
  SetControlId(m_unit, kUnit);
  SetControlId(m_edit, kEdit);
  QFont bold = m_prompt->font();
  bold.setBold(true);
  m_prompt->setFont(bold);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_prompt);
  auto* unlimited = new QRadioButton(tr("Unlimited."), this);
  auto* limited = new QRadioButton(tr("No more than:"), this);
  SetControlId(unlimited, kUnlimited);
  SetControlId(limited, kNoMoreThan);
  m_choice->addButton(unlimited, 0);
  m_choice->addButton(limited, 1);
  layout->addWidget(unlimited);
  auto* row = new QHBoxLayout;
  row->addWidget(limited);
  row->addWidget(m_edit);
  row->addWidget(m_unit);
  layout->addLayout(row);
  layout->addWidget(new QLabel(tr("(200K, 10M, etc. 0 means unlimited.)"), this));
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(box, &QDialogButtonBox::accepted, this, &CSetSizeDlg::accept);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(box);
  // Every radio click reapplies the rule that enables the edit and puts a usable size in it.
  connect(m_choice, &QButtonGroup::idClicked, this, [this] { ApplyRadioRule(); });
  // The dialog starts as unlimited, with the edit empty and disabled, until the caller sets a
  // value.
  SetValue(-1);
}

// The prompt is cut to 64 characters and the unit to 100.
void CSetSizeDlg::SetPrompt(const QString& prompt) { m_prompt->setText(prompt.left(64)); }
void CSetSizeDlg::SetUnit(const QString& unit) { m_unit->setText(unit.left(100)); }

void CSetSizeDlg::SetValue(int32_t value) {
  m_value = value;
  // -1 checks "Unlimited." and clears the edit. Any other value checks "No more than:" and shows
  // the value through the size field.
  if (value == -1) {
    m_choice->button(0)->setChecked(true);
    m_edit->clear();
  } else {
    m_choice->button(1)->setChecked(true);
    m_edit->setText(QString::fromStdString(m_field.Show(uint32_t(value))));
  }
  ApplyRadioRule();
}

void CSetSizeDlg::Choose(int index) {
  m_choice->button(index)->setChecked(true);
  ApplyRadioRule();
}

void CSetSizeDlg::ApplyRadioRule() {
  const bool limited = m_choice->checkedId() == 1;
  m_edit->setEnabled(limited);
  // When unlimited, the edit is only disabled; its text stays for a later switch back.
  if (!limited) return;
  uint32_t size = 0;
  const std::string text = m_edit->text().toStdString();
  // A limited choice always leaves a nonzero size that parses in the edit. Empty text, text that
  // does not parse, or text that reads as 0 are all replaced by "10M".
  if (text.empty() || m_field.Read(text, size) != ParseSizeString::kParsed || size == 0) {
    m_edit->setText(QStringLiteral("10M"));
  }
}

void CSetSizeDlg::accept() {
  // The value starts from unlimited. Choosing Unlimited, typing 0 or typing text that does not
  // parse all return -1, even with the limited radio checked.
  m_value = -1;
  uint32_t size = 0;
  const std::string text = m_edit->text().toStdString();
  if (m_choice->checkedId() == 1 && !text.empty() && m_field.Read(text, size) == ParseSizeString::kParsed &&
      size != 0) {
    // Sizes at or above 0x7FFFFFFF clamp to it, so the value stays a positive int32_t.
    m_value = size >= 0x7FFFFFFFu ? int32_t(0x7FFFFFFF) : int32_t(size);
  }
  // This is the caption of the chosen value, ready for the caller to put on a size button.
  m_result = SizeCaption(m_value);
  QDialog::accept();
}
