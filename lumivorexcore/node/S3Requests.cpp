#include "lumivorexcore/node/S3Requests.h"

namespace lumivorexcore {

LVX_API_RECORD(ListBucketsRequest)
LVX_API_RECORD(ListBucketsResponse)
LVX_API_RECORD(S3DownloadRequest)
LVX_API_RECORD(S3UploadRequest)

} // namespace lumivorexcore
