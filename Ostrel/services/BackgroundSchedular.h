// BackgroundSchedular: the site's periodic jobs (disk check, expiry, table packing). Stand-in until the
// scheduler is built: it runs no thread.
#pragma once

class BackgroundSchedular {
 public:
  BackgroundSchedular() = default;
  virtual ~BackgroundSchedular() = default;
  BackgroundSchedular(const BackgroundSchedular&) = delete;
  BackgroundSchedular& operator=(const BackgroundSchedular&) = delete;

  virtual int Start() { return 0; }
  virtual void Stop() {}
};
