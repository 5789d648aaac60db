// ConsoleSettings: the console's normalisation of a settings record (see the header).
#include "Brondel/client/ConsoleSettings.h"

#include "TextUtil.h"

void ConsoleSettings::Normalise() {
  OperatingMode = int32_t(uint32_t(OperatingMode) & 0x7FFFFFFFu);
  PostmasterAddress.Set(PostMasterUser, PostMasterHost);
  LowerCaseInPlace(DocumentOwner);
  Validate();
}
