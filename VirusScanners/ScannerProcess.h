// ScannerProcess: one run of a vendor's command-line scanner on a set of three temporary files (list,
// report, error) made in the scan's work folder. The files are created exclusively, owner-only, under
// unpredictable names; the scanner is started without a shell from an argument vector, with its
// standard handles on /dev/null, in a process group of its own, and killed with its group when it runs
// past its time limit, or when the process ends during the scan.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class ScannerProcess {
 public:
  enum class Outcome {
    kExited,      // the scanner ran and ended by itself (its exit code is the vendor's)
    kNotStarted,  // no program, or it could not be started
    kCrashed,     // ended by a signal
    kTimedOut,    // ran past the time limit and was killed
  };

  explicit ScannerProcess(std::string executable);
  virtual ~ScannerProcess();
  ScannerProcess(const ScannerProcess&) = delete;
  ScannerProcess& operator=(const ScannerProcess&) = delete;

  // The folder the temporary files are made in; a trailing '/' is added. Null: the current folder.
  virtual void SetWorkDir(const char* folder);
  // Starts the executable with args (argv[1] on) and waits for it, at most timeLimitMs.
  virtual Outcome Run(const std::vector<std::string>& args, uint32_t timeLimitMs);
  // Makes the three names and creates each file not open yet; true when all three are open.
  virtual bool CreateTempFiles();
  virtual void CloseHandles();
  virtual void DeleteTempFiles();
  int ListFileHandle() const { return m_list.fd; }
  int ReportFileHandle() const { return m_report.fd; }
  const std::string& ListFileName() const { return m_list.name; }
  const std::string& ReportFileName() const { return m_report.name; }
  const std::string& ErrorFileName() const { return m_error.name; }

 protected:
  // The work folder followed by "$" and 16 random hexadecimal digits and ".tmp".
  virtual bool MakeTempName(std::string& name);
  // Creates a new file (never an existing one or a link), read-write, owner-only.
  virtual bool CreateTempFile(const std::string& name, int& fd);

 private:
  struct TempFile {
    std::string name;
    int fd = -1;
  };
  bool CreateOne(TempFile& file);

  std::string m_executable;
  std::string m_workDir;
  TempFile m_list;
  TempFile m_report;
  TempFile m_error;
};
