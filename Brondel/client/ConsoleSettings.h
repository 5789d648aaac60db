// ConsoleSettings: a site's settings record as the console holds it. Every record the console
// receives or copies goes through the console's own normalisation: the top bit of OperatingMode
// cleared, the postmaster address rebuilt from PostMasterUser and PostMasterHost, DocumentOwner in
// lower case, then the record's validation. Unlike the engine, the console never computes
// AvailLoginDomain (it describes the server's machine, not the console's).
#pragma once
#include "Ostrel/shared/VirtualAgentParameters.h"

class ConsoleSettings : public VirtualAgentParameters {
 public:
  void AfterRead() override { Normalise(); }
  VirtualAgentParameters* Clone() const override { return new ConsoleSettings; }
  virtual void Normalise();
};
