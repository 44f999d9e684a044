// The update thread's start: detached, with a copy of the request of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <semaphore.h>

#include "engine/thread.h"

namespace {

sem_t g_go;
sem_t g_done;
char g_szSeenRemote[UPDATE_REMOTE_LEN];
uint16_t g_seenType;
int g_iDetachState;

void *Body(void *pvReq)
{
    sem_wait(&g_go);
    auto *pstReq = static_cast<UpdateRequest *>(pvReq);
    memcpy(g_szSeenRemote, pstReq->Remote, sizeof g_szSeenRemote);
    g_seenType = pstReq->UpdateType;
    pthread_attr_t attr;
    g_iDetachState = -1;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getdetachstate(&attr, &g_iDetachState);
        pthread_attr_destroy(&attr);
    }
    free(pvReq);  // the body owns its copy
    sem_post(&g_done);
    return nullptr;
}

TEST(UpdateThread, RunsDetachedOnItsOwnCopy)
{
    sem_init(&g_go, 0, 0);
    sem_init(&g_done, 0, 0);
    auto *pstReq = static_cast<UpdateRequest *>(calloc(1, sizeof(UpdateRequest)));
    ASSERT_NE(pstReq, nullptr);
    strcpy(pstReq->Remote, "127.0.0.1");
    pstReq->UpdateType = 0x0e3;

    ASSERT_EQ(UPDATE_StartThread(Body, pstReq), 0);
    // The main flow may change and release its request at once.
    strcpy(pstReq->Remote, "changed");
    pstReq->UpdateType = 0;
    free(pstReq);
    sem_post(&g_go);
    sem_wait(&g_done);

    EXPECT_STREQ(g_szSeenRemote, "127.0.0.1");
    EXPECT_EQ(g_seenType, 0x0e3);
    EXPECT_EQ(g_iDetachState, PTHREAD_CREATE_DETACHED);
    sem_destroy(&g_go);
    sem_destroy(&g_done);
}

}  // namespace
