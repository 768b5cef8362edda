// The opening that the two-tab job channels share (paste, data sync,
// structure sync): decode the request, take this tab's handle, look the
// source's token up, build both providers. Each failure closes the channel
// with 1 and why; a token that names no record of the job's kind closes
// with "invalid data source". Include from .cc files only.
#pragma once

#include <memory>
#include <optional>

#include "core/plugins/tolvan-agent-plugin-db/core/common/globaldata/globaldata.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/copy_sources.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/job_report.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"

namespace tolvan::handfunc {

template <class Req, class Info, class Target, class Source>
struct TwoTabJob {
  Req req;
  std::shared_ptr<sqlx::DB> db;
  Info info;
  Target target;
  Source source;
};

// replySourceFailure: a failing source factory also answers the opening
// packet with "error" (the sync channels), before the close.
template <class Info, class Decode, class TargetFactory, class SourceFactory>
auto OpenTwoTabJob(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request, Decode decode,
                   const TargetFactory& targetFactory, const SourceFactory& sourceFactory, bool replySourceFailure) {
  using Req = decltype(decode(request));
  using Target = decltype(targetFactory(std::shared_ptr<sqlx::DB>(), std::declval<const Req&>()));
  using Source = decltype(sourceFactory(std::shared_ptr<sqlx::DB>(), std::declval<const Info&>(),
                                        std::declval<const Req&>()));
  std::optional<TwoTabJob<Req, Info, Target, Source>> job;
  Req req;
  std::shared_ptr<sqlx::DB> db;
  try {
    req = decode(request);
    db = GetPool(conn)->Get(req.Db.empty() ? req.Schema : req.Db);
  } catch (const std::exception& e) {
    CloseJobChannel(ch, 1, e.what());
    return job;
  }
  auto info = globaldata::LoadAs<Info>(req.Token);
  if (!info) {
    CloseJobChannel(ch, 1, kInvalidDataSource);
    return job;
  }
  Target target;
  try {
    target = targetFactory(db, req);
  } catch (const std::exception& e) {
    CloseJobChannel(ch, 1, e.what());
    return job;
  }
  try {
    Source source = sourceFactory(db, *info, req);
    job.emplace(TwoTabJob<Req, Info, Target, Source>{std::move(req), std::move(db), std::move(*info),
                                                     std::move(target), std::move(source)});
  } catch (const std::exception& e) {
    if (replySourceFailure) Fail(conn, request, e);
    CloseJobChannel(ch, 1, e.what());
  }
  return job;
}

}  // namespace tolvan::handfunc
