// VirtualAgent::Services: the tables, services and threads the server object owns, for the server
// object's own source files (VirtualAgent.cpp, VirtualAgentSettings.cpp, SiteSweeps.cpp); nothing else
// includes it.
#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "DeletionNotes.h"
#include "ExtModuleBase.h"
#include "MainMsgBase.h"
#include "MainMsgService.h"
#include "OutageNotice.h"
#include "OutgoingQueueBase.h"
#include "POBox.h"
#include "POP3LoginControl.h"
#include "SendToList.h"
#include "SiteClock.h"
#include "SpareMessageFiles.h"
#include "VirtualHostService.h"
#include "Ostrel/delivery/SMTPSender.h"
#include "Ostrel/delivery/SiteDeliveryServices.h"
#include "Ostrel/server/SiteController.h"
#include "Ostrel/server/SiteListFiles.h"
#include "Ostrel/server/StatisticProfile.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/AutoMailBack.h"
#include "Ostrel/services/AutoSyncAccounts.h"
#include "Ostrel/services/BackgroundSchedular.h"
#include "Ostrel/services/ContentManager.h"
#include "Ostrel/services/DialupManager.h"
#include "Ostrel/services/DocBaseManager.h"
#include "Ostrel/services/ExtModuleService.h"
#include "Ostrel/services/MailingListManager.h"
#include "Ostrel/services/MboxAliasService.h"
#include "Ostrel/services/OfflineMailProcessor.h"
#include "Ostrel/services/POP3AgentBase.h"
#include "Ostrel/services/POP3Robot.h"

// The tables, services and threads the object owns, in the order they are built. Services get the
// server object, which they may keep but not call while it is being built.
struct VirtualAgent::Services {
  explicit Services(VirtualAgent& agent) : agent(agent) {}

  VirtualAgent& agent;
  std::unique_ptr<MailingListManager> mailingLists = std::make_unique<MailingListManager>(agent);
  std::unique_ptr<MboxAliasService> aliases = std::make_unique<MboxAliasService>(agent);
  POBox postOffice;
  std::unique_ptr<ExtModuleService> externalModules = std::make_unique<ExtModuleService>(agent);
  std::unique_ptr<AutoMailBack> autoResponders = std::make_unique<AutoMailBack>(agent);
  std::unique_ptr<DocBaseManager> documents = std::make_unique<DocBaseManager>(agent);
  ExtModuleBase externalModuleTable;
  MboxAliasBase aliasTable;
  MainMsgBase archive;
  DeletionNotes deletionNotes;  // the archive's deletions, noted in their transactions
  POP3AgentBase robotAccounts;
  SendToList outbound;
  MainMsgService messageService{archive, outbound};
  SmartRef<VirtualHostService> virtualHosts{new VirtualHostService()};
  OutgoingQueueBase upstreamQueue;
  std::unique_ptr<StatisticProfile> statistics = std::make_unique<StatisticProfile>();  // uncounted
  std::unique_ptr<ContentManager> content = std::make_unique<ContentManager>(agent);
  SmartRef<POP3LoginControl> logins{new POP3LoginControl()};
  SmartRef<POP3Robot> robot{new POP3Robot(agent)};
  SmartRef<DialupManager> dialup{new DialupManager(agent)};
  SmartRef<OfflineMailProcessor> backgroundScanner{new OfflineMailProcessor(agent)};
  SmartRef<AutoSyncAccounts> accountSync{new AutoSyncAccounts(agent)};
  SmartRef<BackgroundSchedular> scheduler{new BackgroundSchedular(agent)};
  SiteListFiles listFiles;
  SiteClock clock;  // the site's own count of time, for the expiry
  // Message files made ahead, from the start until every thread of the site has stopped.
  SpareMessageFiles spares{[a = &agent] { return a->PrimaryLocalAddress().value_or(0); }};
  std::unique_ptr<SiteDeliveryServices> delivery;  // made by the constructor, before the sender
  SmartRef<SMTPSender> sender;
  std::unique_ptr<SiteController> site;  // made by the constructor; destroyed first

  VolumeSpaceFunction volumeSpace;  // the free-space measure; the constructor sets the real one
  OutageNotice diskFullNotice{"Taking mail"};  // said when the free-space check stops and resumes mail
  OutageNotice diskCheckNotice{"The free-space check"};  // said when the disk cannot be measured, and back
  QueueStoredFunction queueStored;
  std::string siteName;
  std::mutex mutex;  // guards the two functions and the site name
};

// What the post office asks of the server object; windowsDomain: the domain of Windows logons.
POBoxLinks PostOfficeLinks(VirtualAgent& agent, const std::string& windowsDomain);
