// A caller of the device-runner interface: one session opened and closed.
#include <cstdio>

#include <vexo/vexo_rqx.h>

int main()
{
    const vexo::SessionConfig config{{0, "127.0.0.1"}, {0, "8000"}};
    const vexo::ResultInfo created = CreateSessionOnLumera(config);
    std::printf("session: status %d, id %s\n", created.status, created.sessionId ? created.sessionId : "(none)");
    if (created.status != 0) {
        return 1;
    }
    const vexo::ResultInfo closed = CloseSessionOnLumera(created.sessionId);
    std::printf("closed: status %d\n", closed.status);
    return closed.status == 0 ? 0 : 1;
}
