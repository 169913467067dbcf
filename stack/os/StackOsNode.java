// Runs one embedded OpenSearch node for the local stack until the process is terminated.
//
//   java -cp "LIB/*:CLASSES" StackOsNode <base dir> <http port> <transport port> <cluster name>
//
// There is no cluster runner for OpenSearch on Maven Central that fits, so this builds the node
// itself: the server jar plus the modules the service needs, loaded from the class path (the
// node would otherwise look for them in a distribution's modules/ directory). Both ports are
// pinned: the node listens where the stack says or fails to start. Prints
// "STACK-ES-READY http=<port>" once the node is started.
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Collection;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;

import org.opensearch.analysis.common.CommonAnalysisPlugin;
import org.opensearch.common.settings.Settings;
import org.opensearch.env.Environment;
import org.opensearch.index.reindex.ReindexPlugin;
import org.opensearch.node.InternalSettingsPreparer;
import org.opensearch.node.Node;
import org.opensearch.painless.PainlessPlugin;
import org.opensearch.plugins.Plugin;
import org.opensearch.transport.Netty4Plugin;

public final class StackOsNode {
  private StackOsNode() {}

  private static final class EmbeddedNode extends Node {
    EmbeddedNode(Environment environment, Collection<Class<? extends Plugin>> plugins) {
      super(environment, plugins, true);
    }
  }

  public static void main(String[] args) throws Exception {
    if (args.length != 4) {
      System.err.println("usage: StackOsNode <base dir> <http port> <transport port> <cluster name>");
      System.exit(2);
    }
    final Path base = Paths.get(args[0]).toAbsolutePath();
    final Path home = base.resolve("home");
    Files.createDirectories(home.resolve("config"));
    Files.createDirectories(home.resolve("plugins"));
    Files.createDirectories(home.resolve("modules"));

    final Settings settings = Settings.builder()
        .put("path.home", home.toString())
        .put("path.data", base.resolve("data").toString())
        .put("path.logs", base.resolve("logs").toString())
        .put("http.port", args[1])
        .put("transport.port", args[2])
        .put("network.host", "127.0.0.1")
        .put("discovery.type", "single-node")
        .put("cluster.name", args[3])
        .put("node.name", "node-1")
        // A nearly full disk on a developer machine must not turn the indices read-only or red.
        .put("cluster.routing.allocation.disk.threshold_enabled", false)
        .put("action.destructive_requires_name", false)
        .build();
    final List<Class<? extends Plugin>> plugins = List.of(Netty4Plugin.class, ReindexPlugin.class,
        PainlessPlugin.class, CommonAnalysisPlugin.class);
    final Environment environment = InternalSettingsPreparer.prepareEnvironment(
        settings, Collections.emptyMap(), home.resolve("config"), () -> "node-1");
    final Node node = new EmbeddedNode(environment, plugins);

    final CountDownLatch stopped = new CountDownLatch(1);
    Runtime.getRuntime().addShutdownHook(new Thread(() -> {
      try {
        node.close();
      } catch (Exception e) {
        System.err.println("closing the node failed: " + e);
      }
      stopped.countDown();
    }));
    node.start();
    System.out.println("STACK-ES-READY http=" + args[1]);
    System.out.flush();
    stopped.await();
  }
}
