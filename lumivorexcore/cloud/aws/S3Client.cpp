#include "lumivorexcore/cloud/aws/S3Client.h"
