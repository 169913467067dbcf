// Runs one embedded Elasticsearch node for the local stack until the process is terminated.
//
//   java -cp "LIB/*:CLASSES" StackEsNode <base dir> <http port> <transport port> <cluster name>
//
// The cluster runner's own main() only takes ports below a fixed limit and silently moves to the
// next free one; this launcher pins both ports, so the node either listens where the stack says or
// fails to start. Prints "STACK-ES-READY http=<port>" once the cluster is yellow.
import java.util.concurrent.CountDownLatch;

import org.codelibs.elasticsearch.runner.ElasticsearchClusterRunner;

public final class StackEsNode {
  private StackEsNode() {}

  public static void main(String[] args) throws Exception {
    if (args.length != 4 && args.length != 7) {
      System.err.println("usage: StackEsNode <base dir> <http port> <transport port> <cluster name>"
          + " [<node number> <node count> <first transport port>]");
      System.exit(2);
    }
    // With the last three arguments the node is one of a cluster whose node i (1-based) listens
    // on the first transport port + i - 1; without them it is a cluster of its own.
    final int nodeNumber = args.length == 7 ? Integer.parseInt(args[4]) : 0;
    final int nodeCount = args.length == 7 ? Integer.parseInt(args[5]) : 1;
    final int firstTransportPort = args.length == 7 ? Integer.parseInt(args[6]) : 0;
    final StringBuilder peers = new StringBuilder();
    final StringBuilder names = new StringBuilder();
    for (int i = 0; i < nodeCount; i++) {
      peers.append(i == 0 ? "" : ",").append("127.0.0.1:").append(firstTransportPort + i);
      names.append(i == 0 ? "" : ",").append("node-").append(i + 1);
    }
    final String basePath = args[0];
    final int httpPort = Integer.parseInt(args[1]);
    final int transportPort = Integer.parseInt(args[2]);
    final String clusterName = args[3];

    final ElasticsearchClusterRunner runner = new ElasticsearchClusterRunner();
    // A negative limit makes the runner take base + node number as it is (node numbers start at 1).
    runner.setMaxHttpPort(-1);
    runner.setMaxTransportPort(-1);
    runner.onBuild((number, settings) -> {
      settings.put("http.port", httpPort);
      settings.put("transport.tcp.port", transportPort);
      settings.put("network.host", "127.0.0.1");
      if (nodeNumber == 0) {
        settings.put("discovery.type", "single-node");
      } else {
        settings.put("node.name", "node-" + nodeNumber);
        settings.put("discovery.zen.ping.unicast.hosts", peers.toString());
        // A majority, so that a node cut off alone never elects itself.
        settings.put("discovery.zen.minimum_master_nodes", nodeCount / 2 + 1);
      }
      settings.put("cluster.name", clusterName);
      // A nearly full disk on a developer machine must not turn the indices read-only or red.
      settings.put("cluster.routing.allocation.disk.threshold_enabled", false);
      settings.put("action.destructive_requires_name", false);
    });

    final CountDownLatch stopped = new CountDownLatch(1);
    Runtime.getRuntime().addShutdownHook(new Thread(() -> {
      try {
        runner.close();
      } catch (Exception e) {
        System.err.println("closing the node failed: " + e);
      }
      stopped.countDown();
    }));

    runner.build(ElasticsearchClusterRunner.newConfigs()
        .basePath(basePath)
        .numOfNode(1)
        .baseHttpPort(httpPort - 1)
        .baseTransportPort(transportPort - 1)
        .clusterName(clusterName));
    // A cluster node alone has no master until a majority is up: `stack` waits for the cluster.
    if (nodeNumber == 0) runner.ensureYellow();
    System.out.println("STACK-ES-READY http=" + httpPort);
    System.out.flush();
    stopped.await();
  }
}
