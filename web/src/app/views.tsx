import {
  Archive,
  ArrowRight,
  CircleCheck,
  Clock,
  Copy,
  Download,
  Ellipsis,
  FileText,
  FolderOpen,
  Play,
  Presentation,
  Plus,
  Search,
  Volume2,
} from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Badge } from "../components/ui/badge";
import { Button } from "../components/ui/button";
import { Card } from "../components/ui/card";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger } from "../components/ui/dropdown-menu";
import { Input } from "../components/ui/input";
import { formatClock, formatDateTime } from "../lib/clock";
import { distinctPages, type Material, type Project, type SessionRecord, type WorkspaceDocument } from "../lib/document/schema";
import { listedProjects, scriptsReady } from "./library";

interface ProjectsViewProps {
  document: WorkspaceDocument;
  archived: boolean;
  search: string;
  onArchived: (archived: boolean) => void;
  onSearch: (search: string) => void;
  onOpen: (project: Project) => void;
  onHistory: (project: Project) => void;
  onNew: () => void;
  onRename: (project: Project) => void;
  onDuplicate: (project: Project) => void;
  onExport: (project: Project) => void;
  onToggleArchived: (project: Project) => void;
  onLibrary: () => void;
}

export function ProjectsView(props: ProjectsViewProps) {
  const { document, archived, search } = props;
  const listed = listedProjects(document.projects, archived, search);
  const sessionCount = (project: Project) => document.sessions.filter((session) => session.projectId === project.id).length;
  return (
    <>
      <div className="project-toolbar">
        <div className="filter-pills">
          <Button variant="ghost" className={archived ? "" : "selected"} onClick={() => props.onArchived(false)}>
            全部项目
          </Button>
          <Button variant="ghost" className={archived ? "selected" : ""} onClick={() => props.onArchived(true)}>
            已归档
          </Button>
        </div>
        <label className="search-field">
          <Search size={15} />
          <Input
            aria-label="搜索项目"
            placeholder="搜索演讲项目…"
            value={search}
            onChange={(event) => props.onSearch(event.target.value)}
          />
        </label>
      </div>
      {listed.length > 0 || (!archived && !search) ? (
        <div className="projects-grid">
          {listed.map((project, index) => (
            <Card className="card project-card" key={project.id}>
              <Button variant="ghost" className={`project-cover cover-${index % 3}`} onClick={() => props.onOpen(project)}>
                <span className="eyebrow">ZEMTA / PRESENTATION</span>
                <strong>{project.data.title}</strong>
                <div className="cover-art">
                  <span />
                  <span />
                  <span />
                  <i />
                </div>
                <small>
                  {project.data.slides.length} 页幻灯片
                  <ArrowRight size={15} />
                </small>
              </Button>
              <div className="project-title">
                <Button variant="ghost" onClick={() => props.onOpen(project)}>
                  {project.data.title}
                </Button>
                <ProjectMenu project={project} {...props} />
              </div>
              <p className="project-meta">
                <Clock size={12} />
                {project.data.minutes} 分钟<span>·</span>
                {project.data.audience}
              </p>
              <div className="project-bottom">
                {scriptsReady(project) ? (
                  <Badge variant="secondary" className="status-chip mint">
                    讲稿已准备
                  </Badge>
                ) : (
                  <Badge variant="secondary" className="status-chip lavender">
                    准备中
                  </Badge>
                )}
                <Button variant="ghost" className="text-btn" onClick={() => props.onHistory(project)}>
                  {sessionCount(project)} 场演讲记录
                  <ArrowRight size={12} />
                </Button>
              </div>
              <small className="project-edited">最近编辑 {formatDateTime(project.updatedAt)}</small>
            </Card>
          ))}
          {!archived && !search ? (
            <Button variant="ghost" className="new-project-card" onClick={props.onNew}>
              <Plus size={24} />
              <strong>开始一个新演讲</strong>
              <small>导入 PDF，整理你的下一次分享</small>
            </Button>
          ) : null}
        </div>
      ) : null}
      {listed.length === 0 ? (
        <div className="empty-state">
          <FolderOpen size={34} />
          <h3>{search ? "没有找到相关项目" : "这里还没有项目"}</h3>
          <p>试试其他关键词，或创建一个新演讲。</p>
        </div>
      ) : null}
      <Card className="library-callout card">
        <span className="tinted-icon">
          <FolderOpen size={23} />
        </span>
        <div>
          <h3>好资料，可以用在不止一次分享。</h3>
          <p>把通用术语、团队规范放入全局资料库，在不同项目中引用。</p>
        </div>
        <Button variant="ghost" className="text-btn" onClick={props.onLibrary}>
          打开资料库
          <ArrowRight size={14} />
        </Button>
      </Card>
    </>
  );
}

// The card's action menu. The menu primitive is mounted on the first press of its button, not
// with every card: fifty idle menus cost more than the rest of the library's first render.
function ProjectMenu({ project, ...props }: { project: Project } & ProjectsViewProps) {
  const [armed, setArmed] = useState(false);
  const [open, setOpen] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (armed) trigger.current?.focus();
  }, [armed]);
  const label = `项目操作：${project.data.title}`;
  const icon = <Ellipsis size={19} />;
  if (!armed) {
    const arm = () => {
      setArmed(true);
      setOpen(true);
    };
    return (
      <Button
        variant="ghost"
        className="icon-btn"
        aria-label={label}
        aria-haspopup="menu"
        aria-expanded={false}
        onPointerDown={(event) => {
          if (event.button === 0 && !event.ctrlKey) arm();
        }}
        // A click with no press before it (detail 0) comes from assistive technology or voice
        // control, which send only the click.
        onClick={(event) => {
          if (event.detail === 0) arm();
        }}
        onKeyDown={(event) => {
          if (event.key === "Enter" || event.key === " " || event.key === "ArrowDown") {
            event.preventDefault();
            arm();
          }
        }}
      >
        {icon}
      </Button>
    );
  }
  return (
    <DropdownMenu open={open} onOpenChange={setOpen}>
      <DropdownMenuTrigger asChild>
        <Button
          ref={trigger}
          variant="ghost"
          className="icon-btn"
          aria-label={label}
          onClick={(event) => {
            if (event.detail === 0) setOpen((current) => !current);
          }}
        >
          {icon}
        </Button>
      </DropdownMenuTrigger>
      <DropdownMenuContent align="end">
        <DropdownMenuItem onSelect={() => props.onRename(project)}>
          <FileText size={14} />
          重命名
        </DropdownMenuItem>
        <DropdownMenuItem onSelect={() => props.onDuplicate(project)}>
          <Copy size={14} />
          复制项目
        </DropdownMenuItem>
        <DropdownMenuItem onSelect={() => props.onExport(project)}>
          <Download size={14} />
          导出文字与设置
        </DropdownMenuItem>
        <DropdownMenuItem onSelect={() => props.onToggleArchived(project)}>
          <Archive size={14} />
          {project.archived ? "恢复项目" : "归档项目"}
        </DropdownMenuItem>
      </DropdownMenuContent>
    </DropdownMenu>
  );
}

export function HistoryView({
  sessions,
  onReplay,
  onPrepare,
}: {
  sessions: SessionRecord[];
  onReplay: (session: SessionRecord) => void;
  onPrepare: () => void;
}) {
  return (
    <>
      <div className="section-top">
        <div>
          <h2>
            演讲记录
            <Badge variant="secondary" className="status-chip">
              {sessions.length} 场
            </Badge>
          </h2>
          <p>回放保留当时的内容，后续修改项目不会影响历史记录。</p>
        </div>
      </div>
      <div className="notice">
        <Volume2 size={16} />
        回放范围：幻灯片、主播声音、讲解文字与问答事件。不保存观众原声或完整会议录像。无音轨的记录仅回放画面与事件。
      </div>
      {sessions.length === 0 ? (
        <div className="empty-state">
          <Clock size={35} />
          <h3>第一场分享，等待发生。</h3>
          <p>完成一次模拟主讲后，记录会出现在这里。</p>
          <Button className="primary" onClick={onPrepare}>
            前往准备
          </Button>
        </div>
      ) : (
        <div className="session-list">
          {sessions.map((session) => (
            <Card className="card session-card" key={session.id}>
              <div className="session-thumbnail">
                <Presentation size={27} />
                <span>{session.mode}</span>
              </div>
              <div className="session-info">
                <h3>{session.title}</h3>
                <p>
                  {formatDateTime(session.startedAt)} · {formatClock(session.duration)} · {distinctPages(session.events)} 页到达
                </p>
                <div>
                  <Badge variant="secondary" className={session.demo ? "status-chip lavender" : "status-chip mint"}>
                    {session.demo ? "模拟记录" : "本机主讲"}
                  </Badge>
                </div>
                <small>
                  {session.events.filter((event) => event.kind === "question").length} 个提问 · {session.events.length} 个事件
                </small>
              </div>
              <Button variant="secondary" className="soft-primary" onClick={() => onReplay(session)}>
                <Play size={15} />
                查看回放
              </Button>
            </Card>
          ))}
        </div>
      )}
    </>
  );
}

export function LibraryView({
  document,
  onEdit,
}: {
  document: WorkspaceDocument;
  onEdit: (material: Material) => void;
}) {
  const references = (material: Material) =>
    document.projects.filter((project) => project.data.materialIds.includes(material.id)).length;
  return (
    <>
      <div className="section-top">
        <div>
          <h2>全局资料</h2>
          <p>适合长期复用的术语、规范和背景知识。项目专属内容在项目内管理。</p>
        </div>
      </div>
      <div className="material-grid">
        {document.materials.map((material) => (
          <Card className="card material-card" key={material.id}>
            <div className="material-head">
              <span className="tinted-icon">
                <FileText size={18} />
              </span>
              <h3>{material.title}</h3>
            </div>
            <p>{material.content || "暂无正文"}</p>
            <small>
              {references(material)} 个项目引用 · {formatDateTime(material.updatedAt)}
            </small>
            <div className="material-footer">
              <Button variant="ghost" className="text-btn" onClick={() => onEdit(material)}>
                编辑资料
                <ArrowRight size={13} />
              </Button>
            </div>
          </Card>
        ))}
      </div>
      <div className="notice">
        <CircleCheck size={16} />
        编辑后，引用该资料的项目使用最新内容；已经结束的演讲保留当时内容的快照。
      </div>
    </>
  );
}
