// MailSubscribersView: the members of the mailing list chosen in the selector bar (local part and
// host). Adds and deletes members one by one, imports them from a text file of addresses and
// exports them to one. The rows show what the server holds: a member the server refused to add or
// to delete stays as it was, and every address an import or export could not take is reported.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Brondel/views/RecordListView.h"

struct SubscriberItem;

class MailSubscribersView : public RecordListView {
  Q_OBJECT
 public:
  enum Command : int { kImport = 1556, kExport = 1554 };
  // What one line of an import file holds.
  enum LineKind : int { kBlankLine = 0, kAddressLine = 1, kBadLine = 2 };

  explicit MailSubscribersView(QWidget* parent = nullptr);

  // The chosen list's token; -1 while no list is chosen.
  int32_t Token() const { return m_token; }
  // Takes the chosen list and reloads its members.
  void ShowList(int32_t token);
  void FillCommandMenu(QMenu& menu) override;
  void OnFontChanged();
  void Refresh() override;
  // Replaces the rows with the members.
  void ShowMembers(const std::vector<SubscriberItem>& members);

  // Adds a member to the chosen list on the server and, when the server took it, a row. With
  // messages, a failure is shown; true when added.
  bool AddMember(const std::string& localPart, const std::string& host, bool messages);
  // Adds the member of every line of a text file; progress receives each "local@host" before its
  // add. Lines that hold no address, and members the server did not take, are reported by line.
  void ImportFile(const QString& path, const std::function<void(const QString&)>& progress);
  // Writes "local@host" per row, in row order; false (and reported) when the file cannot be written.
  bool ExportFile(const QString& path);

  // The word of one import line as a member address: an address in angle brackets, a bare
  // address, or a local part alone (host "localhost"). A line of blanks is kBlankLine.
  static int ParseImportLine(const std::string& line, std::string& localPart, std::string& host);

 protected:
  bool RunCommand(int command) override;
  bool CommandEnabled(int command) const override;

 private:
  int FindRow(const QString& localPart, const QString& host) const;
  void Add();
  void Delete();
  void Import();
  void Export();

  int32_t m_token = -1;
};
