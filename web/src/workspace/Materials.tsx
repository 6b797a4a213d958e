// The project's materials: references to global materials, the project's own materials and the
// talk's notes, with the add-material and material dialogs.
import { FileText, FolderOpen, Plus, X } from "lucide-react";
import { useState } from "react";
import { Badge } from "../components/ui/badge";
import { Button } from "../components/ui/button";
import { Card } from "../components/ui/card";
import { Modal } from "../components/ui/dialog";
import { Input, Textarea } from "../components/ui/input";
import { Label } from "../components/ui/label";
import { nowIso } from "../lib/clock";
import { newId, type Material } from "../lib/document/schema";
import { trimText } from "../lib/text";
import type { WorkspaceModel } from "./model";
import type { WorkingCopy } from "./project";

type EditedMaterial = Material & { global: boolean };

type MaterialsModel = Pick<
  WorkspaceModel,
  "updateProject" | "showNotice" | "referenceMaterial" | "dropMaterialReference" | "saveProjectMaterial" | "removeProjectMaterial"
>;

// One material of the grid: its badge, the button that opens it in the material dialog, and
// the actions of its kind.
function MaterialCard({
  material,
  badge,
  tone,
  openLabel,
  onOpen,
  children,
}: {
  material: Material;
  badge: string;
  tone: "lavender" | "mint";
  openLabel: string;
  onOpen: () => void;
  children: React.ReactNode;
}) {
  return (
    <Card className="card material-card">
      <div className="material-head">
        <span className="tinted-icon">
          <FileText size={19} />
        </span>
        <h3>{material.title}</h3>
        <Badge variant="secondary" className={`status-chip ${tone}`}>
          {badge}
        </Badge>
      </div>
      <p>{material.content || "暂无正文"}</p>
      <div className="material-footer">
        <Button variant="ghost" className="text-btn" onClick={onOpen}>
          {openLabel}
        </Button>
        {children}
      </div>
    </Card>
  );
}

export function MaterialsView({
  state,
  library,
  model,
  onOpenLibrary,
}: {
  state: { workingCopy: WorkingCopy };
  library: Material[];
  model: MaterialsModel;
  onOpenLibrary: (material: Material) => void;
}) {
  const { workingCopy } = state;
  const { materialIds, projectMaterials } = workingCopy;
  const [addMaterialOpen, setAddMaterialOpen] = useState(false);
  const [editedMaterial, setEditedMaterial] = useState<EditedMaterial | null>(null);

  const saveProjectMaterial = (edited: EditedMaterial) => {
    const { global: _global, ...material } = edited;
    model.saveProjectMaterial(material);
    setEditedMaterial(null);
  };

  return (
    <section className="project-materials">
      <div className="section-top">
        <div>
          <h2>这次演讲的知识依据</h2>
          <p>引用全局资料，或添加仅用于本项目的内容。</p>
        </div>
        <Button className="primary" onClick={() => setAddMaterialOpen(true)}>
          <Plus size={16} />
          添加资料
        </Button>
      </div>
      <div className="notice">
        <FolderOpen size={15} />
        全局资料可复用，项目资料独立保存。每场演讲保留实际使用内容的快照。
      </div>
      <div className="material-grid">
        {materialIds.map((id, index) => {
          const material = library.find((entry) => entry.id === id);
          if (!material) return null;
          return (
            <MaterialCard
              key={`ref-${index}-${id}`}
              material={material}
              badge="全局引用"
              tone="lavender"
              openLabel="查看资料"
              onOpen={() => setEditedMaterial({ ...material, global: true })}
            >
              <Button
                variant="ghost"
                className="text-btn"
                onClick={() => model.dropMaterialReference(id)}
              >
                移除引用
              </Button>
            </MaterialCard>
          );
        })}
        {projectMaterials.map((material) => (
          <MaterialCard
            key={material.id}
            material={material}
            badge="项目专属"
            tone="mint"
            openLabel="编辑资料"
            onOpen={() => setEditedMaterial({ ...material, global: false })}
          >
            <Button
              variant="ghost"
              className="text-btn"
              onClick={() => {
                onOpenLibrary(material);
                model.showNotice("已复制到全局资料库");
              }}
            >
              保存到全局
            </Button>
            <Button
              variant="ghost"
              className="text-btn"
              onClick={() => model.removeProjectMaterial(material.id)}
            >
              移除
            </Button>
          </MaterialCard>
        ))}
      </div>
      <Card className="card notes-card">
        <div className="card-heading">
          <h3>演讲说明与回答边界</h3>
          <span className="saved">自动保存</span>
        </div>
        <Textarea aria-label="参考资料" value={workingCopy.notes} onChange={(event) => model.updateProject({ notes: event.target.value })} />
      </Card>

      <Modal open={addMaterialOpen} onOpenChange={(next) => !next && setAddMaterialOpen(false)} title="操作面板">
        <Button variant="ghost" className="modal-close icon-btn" aria-label="关闭添加资料" onClick={() => setAddMaterialOpen(false)}>
          <X size={19} />
        </Button>
        <h2>为本次演讲添加资料</h2>
        <p className="muted">从全局资料库引用，或创建项目专属资料。</p>
        {library.map((material) => {
          const referenced = materialIds.includes(material.id);
          return (
            <div className="library-pick" key={material.id}>
              <div>
                <b>{material.title}</b>
                <small>{material.content.slice(0, 45)}</small>
              </div>
              <Button
                className="soft-primary"
                disabled={referenced}
                onClick={() => model.referenceMaterial(material.id)}
              >
                {referenced ? "已引用" : "引用"}
              </Button>
            </div>
          );
        })}
        <Button
          variant="outline"
          className="secondary full"
          onClick={() => {
            setAddMaterialOpen(false);
            setEditedMaterial({ id: newId(), title: "", content: "", updatedAt: nowIso(), global: false });
          }}
        >
          <Plus size={15} />
          新建项目专属资料
        </Button>
      </Modal>

      <Modal
        open={editedMaterial !== null}
        onOpenChange={(next) => !next && setEditedMaterial(null)}
        title="操作面板"
        className="material-dialog"
      >
        <Button variant="ghost" className="modal-close icon-btn" aria-label="关闭资料编辑" onClick={() => setEditedMaterial(null)}>
          <X size={19} />
        </Button>
        {editedMaterial ? (
          <>
            <h2>{editedMaterial.global ? "全局资料引用" : "项目专属资料"}</h2>
            <Label>
              标题
              <Input
                value={editedMaterial.title}
                readOnly={editedMaterial.global}
                onChange={(event) => setEditedMaterial({ ...editedMaterial, title: event.target.value })}
              />
            </Label>
            <Label>
              资料内容
              <Textarea
                className="material-editor"
                value={editedMaterial.content}
                readOnly={editedMaterial.global}
                onChange={(event) => setEditedMaterial({ ...editedMaterial, content: event.target.value })}
              />
            </Label>
            {editedMaterial.global ? (
              <p className="muted">全局资料请返回资料库编辑，本项目保持引用。</p>
            ) : (
              <Button
                className="primary full"
                disabled={trimText(editedMaterial.title) === ""}
                onClick={() => saveProjectMaterial(editedMaterial)}
              >
                保存项目资料
              </Button>
            )}
          </>
        ) : null}
      </Modal>
    </section>
  );
}
